/*
 * Checks the state kept between a window's commands, and the crash report identity. A waiting log
 * or link is handed out once and then gone, while the source flag stays until it is overwritten.
 * Logs, links and flags are kept by window label in an object local to each test; the identity is
 * a single instance for the process, so its test sets it anew for each case.
 */
#include "src/common/window_state.hpp"

#include "src/app/crash_report/crash_report.hpp"

#include <gtest/gtest.h>

namespace ombrix::common {
namespace {

TEST(TakeOpenedLog, AnswersTheWaitingLogOnceAndOnlyToItsWindow) {
    OpenedLog state;
    state.store("main", {LogLocation::Kind::Url, "https://example.test/a.wpilog"});
    state.store("window-1", {LogLocation::Kind::Path, "/logs/first.wpilog"});
    // A second log for the same window replaces the first; they do not queue.
    state.store("window-1", {LogLocation::Kind::Path, "/logs/second.wpilog"});

    EXPECT_EQ(take_opened_log(state, "window-2"), std::nullopt);
    EXPECT_EQ(take_opened_log(state, "window-1"), (LogLocation{LogLocation::Kind::Path, "/logs/second.wpilog"}));
    EXPECT_EQ(take_opened_log(state, "window-1"), std::nullopt);
    EXPECT_EQ(take_opened_log(state, "main"), (LogLocation{LogLocation::Kind::Url, "https://example.test/a.wpilog"}));
}

TEST(TakeOpenedLog, FailsOnAPathThatIsNotUtf8AndStillRemovesIt) {
    OpenedLog state;
    // The byte FF never occurs in UTF-8, so this path cannot become a JSON string.
    state.store("main", {LogLocation::Kind::Path, "/logs/\xff.wpilog"});
    EXPECT_EQ(take_opened_log(state, "main").error(), "JSON error: path contains invalid UTF-8 characters");
    // The entry goes even though the answer failed, so a bad path cannot fail every later call.
    EXPECT_EQ(take_opened_log(state, "main"), std::nullopt);
}

TEST(TakeOpenedLink, AnswersThePathAsStored) {
    OpenedLink state;
    state.store("main", "/logs/2024/run");
    EXPECT_EQ(take_opened_link(state, "main"), "/logs/2024/run");
    EXPECT_EQ(take_opened_link(state, "main"), std::nullopt);
}

TEST(SetWindowHasSource, OverwritesTheFlagInsteadOfRemovingIt) {
    WindowHasSource state;
    // Nullopt means nothing was ever set, which differs from a stored false.
    EXPECT_EQ(state.get("main"), std::nullopt);
    set_window_has_source(state, "main", {true});
    EXPECT_EQ(state.get("main"), true);
    set_window_has_source(state, "main", {false});
    EXPECT_EQ(state.get("main"), false);
}

TEST(SetCrashReportIdentity, StoresAUserWithOptionalTeamAndClearsWithoutAUser) {
    auto& store = app::crash_report::CrashReportIdentity::instance();
    struct Case {
        app::crash_report::SetCrashReportIdentityArgs args;
        std::optional<app::crash_report::CrashIdentity> stored;
    };
    // A team alone is not an identity: the second case clears the store although it names team-9.
    const Case cases[] = {
        {{"user-1", "team-9"}, app::crash_report::CrashIdentity{"user-1", "team-9"}},
        {{std::nullopt, "team-9"}, std::nullopt},
        {{"user-2", std::nullopt}, app::crash_report::CrashIdentity{"user-2", std::nullopt}},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case starts from a stored identity, so clearing is seen.
        store.replace(app::crash_report::CrashIdentity{"earlier", "team"});
        set_crash_report_identity(c.args);
        EXPECT_EQ(store.current(), c.stored);
    }
}

}  // namespace
}  // namespace ombrix::common
