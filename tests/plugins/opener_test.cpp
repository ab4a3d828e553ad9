/*
 * Checks which URLs and paths reach the system's opener program, by handing open_url and
 * reveal_item_in_dir a small shell script to start in its place. The script runs detached, so what
 * it was given comes back through a file that the test polls, while refusals are read straight
 * from the returned error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "framework/plugins/opener/opener.hpp"
#include "tests/support/temp_folder.hpp"

namespace ombrix::plugins::opener {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;
using namespace std::chrono_literals;

// A launcher that writes the arguments it was given, one per line, into a file beside it.
class RecordingLauncher {
public:
    RecordingLauncher() {
        // Appending lets several openings collect in one file. The quoted "$@" keeps an argument
        // with spaces on one line, so a URL split into two arguments would show up as an extra
        // line.
        write_text(m_folder / "launcher", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" +
                                              (m_folder / "seen").string() + "\"\n");
        ::chmod((m_folder / "launcher").c_str(), 0755);
    }
    std::string path() const { return (m_folder / "launcher").string(); }
    // What the detached launcher wrote once it has run, waiting at most five seconds for `lines`.
    std::string seen(int lines) const {
        std::string text;
        // When the time runs out the text read so far is returned, so the caller's comparison
        // fails and shows what did arrive.
        for (int round = 0; round < 500; ++round) {
            text = read_text(m_folder / "seen");
            if (std::ranges::count(text, '\n') >= lines) break;
            std::this_thread::sleep_for(10ms);
        }
        return text;
    }

private:
    TempFolder m_folder;
};

// Two scopes, so that a match in either one is seen to be enough: the https URL fits kGlobal alone
// and the shareddocuments URL fits kCommand alone.
const http::UrlScope kGlobal = *http::UrlScope::from_patterns({"mailto:*", "tel:*", "http://*", "https://*"}, {});
const http::UrlScope kCommand = *http::UrlScope::from_patterns({"shareddocuments://*"}, {});

TEST(Opener, OpensOnlyUrlsThatAScopeAdmitsAndPassesThemAsOneArgument) {
    RecordingLauncher launcher;
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.com/a b?x=$(id)", true},
        {"mailto:someone@example.com", true},
        {"shareddocuments://folder", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ombrix://logs/1", false},
        {"not a url", false},
    };
    int opened = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto result = open_url(c.url, {&kCommand, &kGlobal}, launcher.path());
        EXPECT_EQ(result.has_value(), c.allowed);
        if (c.allowed) ++opened;
        else EXPECT_EQ(result.error(), std::string("Not allowed to open url ") + c.url);
    }
    // The space arrives as %20 and $(id) arrives unchanged, so no shell has split or expanded the
    // URL on its way.
    EXPECT_EQ(launcher.seen(opened),
              "https://example.com/a%20b?x=$(id)\nmailto:someone@example.com\nshareddocuments://folder\n");
}

TEST(Opener, RevealsTheFolderOfAnExistingItem) {
    RecordingLauncher launcher;
    TempFolder folder;
    write_text(folder / "logs/run.wpilog", "x");
    ASSERT_TRUE(reveal_item_in_dir({(folder / "logs/run.wpilog").string()}, launcher.path()));
    // The launcher is given the folder that holds the file, not the file itself.
    EXPECT_EQ(launcher.seen(1), (folder / "logs").string() + "\n");
    EXPECT_EQ(reveal_item_in_dir({(folder / "missing").string()}, launcher.path()).error(),
              "path does not exist: " + (folder / "missing").string());
    EXPECT_EQ(reveal_item_in_dir({}, launcher.path()).error(), "no path to reveal");
}

}  // namespace
}  // namespace ombrix::plugins::opener
