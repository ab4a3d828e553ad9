/*
 * Checks how a live export's bytes reach the disk and which path the save answers. Without a path
 * header the file goes into a folder named "ombrix-" plus a millisecond time below the temporary
 * folder, under a name taken from the name header or live.wpilog. With a path header it goes to
 * exactly that absolute path. Both header values travel as Base64. save_live_export_at takes the
 * time as an argument, which lets the tests foretell the folder's name.
 */
#include "src/app/live_export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "base/base64/base64.hpp"
#include "tests/lib/support.hpp"
#include "tests/support/special_files.hpp"

namespace ombrix::app {
namespace {

using common::Bytes;
using test_support::TempDir;
using test_support::read_text;

// Points the temporary folder at a private folder for one test.
class LiveExport : public ::testing::Test {
protected:
    // m_tmp is built with the fixture, before SetUp runs, so it lies under the earlier TMPDIR and
    // not inside itself.
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        // The value is copied before setenv runs, since that call may invalidate the pointer
        // getenv returned.
        if (old) m_old = old;
        setenv("TMPDIR", m_tmp.path().c_str(), 1);
    }
    // Runs before m_tmp is destroyed, so TMPDIR no longer names the private folder when that is
    // removed.
    void TearDown() override {
        if (m_old) setenv("TMPDIR", m_old->c_str(), 1);
        else unsetenv("TMPDIR");
    }
    TempDir m_tmp;
    // Empty when TMPDIR was unset, which differs from set to an empty text: TearDown then unsets
    // it again.
    std::optional<std::string> m_old;
};

std::string b64(std::string_view text) { return base64::encode(text); }

TEST_F(LiveExport, WithoutHeadersSavesLiveWpilogInANewOwnerOnlyFolder) {
    auto saved = save_live_export_at({Bytes{'l', 'o', 'g'}, {}}, 1700000000123);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(*saved, m_tmp / "ombrix-1700000000123/live.wpilog");
    EXPECT_EQ(read_text(*saved), "log");
    struct stat info {};
    ASSERT_EQ(stat((m_tmp / "ombrix-1700000000123").c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: 0700 gives the
    // owner full access and others none.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(LiveExport, SavesUnderTheLastComponentOfTheName) {
    struct Case {
        const char* name;
        const char* file;
    };
    // Both kinds of slash and a drive prefix such as "D:" separate components, and a trailing "/"
    // or "/." is ignored. Where no usable name remains, as with "..", "C:" or "/", the file is
    // live.wpilog.
    const Case cases[] = {
        {"run.wpilog", "run.wpilog"},       {"logs/2024/run.wpilog", "run.wpilog"},
        {"C:\\logs\\run.wpilog", "run.wpilog"}, {"D:run.wpilog", "run.wpilog"},
        {"logs/run.wpilog/", "run.wpilog"}, {"logs/run.wpilog/.", "run.wpilog"},
        {"", "live.wpilog"},                {".", "live.wpilog"},
        {"..", "live.wpilog"},              {"logs/..", "live.wpilog"},
        {"C:", "live.wpilog"},              {"/", "live.wpilog"},
    };
    // Raised before each save, so each case gets a folder of its own, the first being ombrix-1001.
    std::uint64_t ms = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The header is spelled "Name" here and "name" in other tests; the lookup ignores case.
        auto saved = save_live_export_at({Bytes{}, {{"Name", b64(c.name)}}}, ++ms);
        ASSERT_TRUE(saved.has_value()) << saved.error();
        EXPECT_EQ(*saved, m_tmp / ("ombrix-" + std::to_string(ms) + "/" + c.file));
    }
}

// The second save finds ombrix-5 already there and must accept it, and the first file must survive
// beside the second.
TEST_F(LiveExport, TwoExportsInOneMillisecondShareTheFolder) {
    ASSERT_TRUE(save_live_export_at({Bytes{'a'}, {{"name", b64("a.wpilog")}}}, 5).has_value());
    ASSERT_TRUE(save_live_export_at({Bytes{'b'}, {{"name", b64("b.wpilog")}}}, 5).has_value());
    EXPECT_EQ(read_text(m_tmp / "ombrix-5/a.wpilog"), "a");
    EXPECT_EQ(read_text(m_tmp / "ombrix-5/b.wpilog"), "b");
}

TEST_F(LiveExport, RefusesAnExportFolderThatIsALinkOrOpenToOthers) {
    TempDir elsewhere;
    // The link leads to a real folder, so a save that followed it would succeed and leave
    // live.wpilog in there.
    ASSERT_EQ(symlink(elsewhere.path().c_str(), (m_tmp / "ombrix-7").c_str()), 0);
    EXPECT_EQ(save_live_export_at({Bytes{}, {}}, 7).error(), "Not a directory (os error 20)");
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "live.wpilog"));
    ASSERT_EQ(mkdir((m_tmp / "ombrix-8").c_str(), 0777), 0);
    // mkdir's mode is cut by the umask, for example to 0755 under 022, so chmod sets the open mode
    // for certain.
    ASSERT_EQ(chmod((m_tmp / "ombrix-8").c_str(), 0777), 0);
    EXPECT_EQ(save_live_export_at({Bytes{}, {}}, 8).error(), "File exists (os error 17)");
}

TEST_F(LiveExport, WritesTheAbsolutePathOfThePathHeader) {
    const std::string target = m_tmp / "chosen.wpilog";
    // The name isn't valid Base64, yet the save succeeds: once a path is given, a bad name doesn't
    // matter.
    auto saved = save_live_export({Bytes{'x', 'y'}, {{"path", b64(target)}, {"name", "not base64!"}}});
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(*saved, target);
    EXPECT_EQ(read_text(target), "xy");
}

TEST_F(LiveExport, AnswersItsFailures) {
    const std::string missing = m_tmp / "missing/x.wpilog";
    struct Case {
        const char* name;
        RawRequest request;
        std::string error;
    };
    // The first case also has a path in a missing folder, but the body's error is the one
    // answered. An empty path header counts as given and fails as not absolute, instead of falling
    // back to the temporary folder. Symbol 45 is '-', which belongs to the URL-safe alphabet and
    // not to the standard one.
    const Case cases[] = {
        {"JSON body", {nlohmann::json::parse("[1,2]"), {{"path", b64(missing)}}}, "Expected the file's bytes"},
        {"bare name", {Bytes{}, {{"path", b64("x.wpilog")}}}, "The path must be absolute"},
        {"drive without separator", {Bytes{}, {{"path", b64("C:x.wpilog")}}}, "The path must be absolute"},
        {"empty path", {Bytes{}, {{"path", ""}}}, "The path must be absolute"},
        {"missing folder", {Bytes{}, {{"path", b64(missing)}}},
         "Couldn't save " + missing + ": No such file or directory (os error 2)"},
        {"unpadded base64", {Bytes{}, {{"path", "Zg"}}}, "Invalid padding"},
        {"url-safe base64", {Bytes{}, {{"name", "-_8="}}}, "Invalid symbol 45, offset 0."},
        {"not UTF-8", {Bytes{}, {{"name", "/w=="}}}, "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(save_live_export(c.request).error(), c.error);
    }
    // A failed save must not have created the parent folder on its way.
    EXPECT_FALSE(std::filesystem::exists(m_tmp / "missing"));
}

// The command runs on the thread of the window loop: a FIFO at the path must not hold it.
TEST_F(LiveExport, AFifoAtThePathIsRefusedAtOnceAndStays) {
    const std::string fifo = m_tmp / "live.wpilog";
    ASSERT_TRUE(test_files::make_fifo(fifo));
    // Runs on another thread so that the test can notice a save that hangs.
    auto saving = std::async(std::launch::async, [&] { return save_live_export({Bytes{'x'}, {{"path", b64(fifo)}}}); });
    // After a timeout the test can't just return: get() and the destructor of a std::async future
    // both wait for the thread. So the failure is noted without leaving, and the blocked writer is
    // freed first.
    if (saving.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the save waited for a reader";
        test_files::free_fifo_writer(fifo);
    }
    auto saved = saving.get();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "Couldn't save " + fifo + ": Invalid argument (os error 22)");
    // The path must still hold the FIFO, neither removed nor replaced by a regular file.
    EXPECT_EQ(test_files::kind_at(fifo), S_IFIFO);
}

}  // namespace
}  // namespace ombrix::app
