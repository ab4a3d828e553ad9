/*
 * Runs the crash reporter against a collector on the loopback address and checks the JSON that
 * arrives there. A test points the options at the collector's port, starts a guard, captures
 * events and drops the guard, which sends what is queued; only then are the requests examined.
 * Crashes happen in a forked child that leaves a spool file, and a second start in the parent
 * sends it. The stored identity is shared by the whole process, so the fixture clears it around
 * each of its tests. Other tests check address parsing, settings from the environment and the
 * forwarding of identities and uncaught exceptions to another reporter.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/lib/crash_report/crash_report.hpp"
#include "tests/crash_report/collector.hpp"

namespace ombrix::crash_report {
namespace {

using nlohmann::json;

// The map moves into the returned function, which therefore owns its data and may outlive this
// call. An unset name gives nullopt, which is distinct from a variable set to an empty text.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// A folder that is removed with all its contents at the end of the scope. Declare it before the
// guard that spools into it, or outside the guard's block, so that the guard finishes its sending
// and deleting while the folder still exists.
struct TempFolder {
    TempFolder() {
        // A writable array, because mkdtemp replaces the X's in place. The result points into this
        // array and is copied into path before the array goes.
        char name[] = "/tmp/ombrix-crash-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    // The order of a directory listing is unspecified, so callers may count the files or take the
    // only one, but must not rely on positions.
    std::vector<std::filesystem::path> spool_files() const {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path());
        return out;
    }
    std::filesystem::path path;
};

// The project number 42 in the address gives the request path /api/42/store/ that the tests look
// for. The empty environment keeps proxies or an environment name set on the machine from changing
// the outcome.
Options loopback_options(int port, const std::filesystem::path& spool) {
    auto options = make_options(fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/42", port),
                                "2026.1.1", spool, env_of({}));
    EXPECT_TRUE(options.has_value());
    return *options;
}

json body_of(const test::Request& request) { return json::parse(request.body); }

// Clears the identity on both sides of each test, since a failed ASSERT returns early and would
// otherwise leave its identity to the next one.
class CrashReport : public ::testing::Test {
protected:
    void SetUp() override { set_identity(std::nullopt); }
    void TearDown() override { set_identity(std::nullopt); }
};

TEST(Dsn, ReadsTheReportAddressAndRefusesMalformedOnes) {
    auto dsn = Dsn::parse("https://0123456789abcdef0123456789abcdef@ingest.example.net/4507");
    ASSERT_TRUE(dsn.has_value());
    EXPECT_EQ(dsn->public_key, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(dsn->store_url(), "https://ingest.example.net/api/4507/store/");
    // The last path segment is the project and whatever stands before it is kept ahead of "api":
    // /base/7 becomes /base/api/7/store/. The key does not appear in the URL.
    EXPECT_EQ(Dsn::parse("http://k@127.0.0.1:9000/base/7")->store_url(), "http://127.0.0.1:9000/base/api/7/store/");

    // Each entry breaks one thing: no URL at all, no key, no project, a project that is not a
    // number, a scheme other than http or https, an empty host, a query. All give the same
    // message.
    for (auto bad : {"not a url", "https://ingest.example.net/4507", "https://k@ingest.example.net/",
                     "https://k@ingest.example.net/abc", "ftp://k@ingest.example.net/1", "https://k@/1",
                     "https://k@ingest.example.net/1?x=1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Dsn::parse(bad).error(), "invalid value for DSN");
    }
}

// An empty address is no error: it yields options without a DSN, and a reporter started with them
// stays inactive.
TEST(Options, TakeEnvironmentProxiesAndCertificateChecksFromTheEnvironment) {
    auto defaults = make_options("", "2026.1.1", {}, env_of({}));
    ASSERT_TRUE(defaults.has_value());
    EXPECT_FALSE(defaults->dsn.has_value());
    EXPECT_EQ(defaults->release, "ombrix-studio@2026.1.1");
    EXPECT_EQ(defaults->environment, "production");
    EXPECT_FALSE(defaults->http_proxy || defaults->https_proxy);
    EXPECT_TRUE(defaults->verify_certificates);
    EXPECT_EQ(defaults->sample_rate, 1.0);
    EXPECT_EQ(defaults->max_breadcrumbs, 100u);
    EXPECT_FALSE(defaults->release_health_sessions);

    // With both spellings set, HTTP_PROXY wins over http_proxy, so a:1 is taken and b:2 ignored.
    auto set = make_options("", "2026.1.1", {},
                            env_of({{"SENTRY_ENVIRONMENT", "staging"}, {"HTTP_PROXY", "http://a:1"},
                                    {"http_proxy", "http://b:2"}, {"https_proxy", "http://c:3"}, {"SSL_VERIFY", "false"}}));
    EXPECT_EQ(set->environment, "staging");
    EXPECT_EQ(set->http_proxy, "http://a:1");
    EXPECT_EQ(set->https_proxy, "http://c:3");
    EXPECT_FALSE(set->verify_certificates);

    // Without an https proxy of its own, https uses the http one. The value of SSL_VERIFY is
    // compared with case: "false" turns the checks off, "False" leaves them on.
    auto fallback = make_options("", "1.0.0", {}, env_of({{"http_proxy", "http://b:2"}, {"SSL_VERIFY", "False"}}));
    EXPECT_EQ(fallback->http_proxy, "http://b:2");
    EXPECT_EQ(fallback->https_proxy, "http://b:2");
    EXPECT_TRUE(fallback->verify_certificates);

    EXPECT_EQ(make_options("https://nokey.example/1", "1.0.0", {}, env_of({})).error(), "invalid value for DSN");
}

// With an identity stored, the hook replaces the whole user object, so email, username and IP
// address go and only the id remains. Tags are merged instead: the team tag is overwritten and
// "other" stays. The server name goes in every case, even without an identity.
TEST_F(CrashReport, IdentityHookStripsTheServerNameAndAttachesTheStoredIdentity) {
    const json original = {{"server_name", "workstation"},
                           {"user", {{"id", "old"}, {"email", "a@b.c"}, {"username", "ann"}, {"ip_address", "1.2.3.4"}}},
                           {"tags", {{"cloud.team_id", "earlier"}, {"other", "x"}}}};
    struct Case {
        const char* name;
        std::optional<Identity> identity;
        json user;
        json tags;
    };
    // In the second case the user has no team, and the tag keeps its old value "earlier"; the hook
    // writes that tag only when it has a team.
    const Case cases[] = {
        {"no identity keeps user and tags", std::nullopt, original["user"], original["tags"]},
        {"user without team leaves the team tag", Identity{"u-1", std::nullopt}, {{"id", "u-1"}}, original["tags"]},
        {"user with team sets the tag", Identity{"u-1", "t-9"}, {{"id", "u-1"}}, {{"cloud.team_id", "t-9"}, {"other", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_identity(c.identity);
        // A fresh copy for each case, because the hook edits the event in place.
        json event = original;
        crash_event_identity_hook(event);
        EXPECT_FALSE(event.contains("server_name"));
        EXPECT_EQ(event["user"], c.user);
        EXPECT_EQ(event["tags"], c.tags);
    }
    // Clearing after a team was stored: no user and no team tag from the hook.
    set_identity(std::nullopt);
    // Comparing with an empty object also proves that the hook adds no empty "user" or "tags" of
    // its own.
    json bare = {{"server_name", "workstation"}};
    crash_event_identity_hook(bare);
    EXPECT_EQ(bare, json::object());
}

// To a collector that keeps its connections, as ordinary servers do, and to one that ends each after
// its answer.
TEST_F(CrashReport, ErrorEventReachesTheCollectorWithReleaseIdentityAndNoServerName) {
    for (auto connection : {test::Collector::Connection::Kept, test::Collector::Connection::Closed}) {
        SCOPED_TRACE(connection == test::Collector::Connection::Kept ? "connection kept" : "connection closed");
        // Collector and folder are declared outside the guard's block, so both are still there
        // when the guard's end sends the queue.
        test::Collector collector(200, connection);
        TempFolder spool;
        {
            Guard guard = start(loopback_options(collector.port(), spool.path));
            ASSERT_TRUE(guard.active());
            // Identity and breadcrumb come before the captures, because an event carries what was
            // in force when it was captured.
            set_identity(Identity{"user-7", "team-3"});
            add_breadcrumb("opened a log");
            capture_error("LogError", "could not read the log");
            capture_error("LogError", "could not read the next log");
        }  // dropping the guard sends what is queued
        auto requests = collector.wait_for(2);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_TRUE(requests[0].head.starts_with("POST /api/42/store/ HTTP/1.1"));
        EXPECT_NE(requests[0].head.find("key=0123456789abcdef0123456789abcdef"), std::string::npos);
        json event = body_of(requests[0]);
        EXPECT_EQ(event["release"], "ombrix-studio@2026.1.1");
        EXPECT_EQ(event["environment"], "production");
        EXPECT_EQ(event["level"], "error");
        // Compared as a whole, so any field besides the id would fail.
        EXPECT_EQ(event["user"], json({{"id", "user-7"}}));
        EXPECT_EQ(event["tags"]["cloud.team_id"], "team-3");
        EXPECT_FALSE(event.contains("server_name"));
        EXPECT_EQ(event["exception"]["values"][0]["value"], "could not read the log");
        EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "opened a log");
        EXPECT_EQ(body_of(requests[1])["exception"]["values"][0]["value"], "could not read the next log");
        // Lets the second pass start without an identity, as the first did.
        set_identity(std::nullopt);
    }
}

// Three events wait in one queue while the identity changes. They must arrive as newer crash,
// older crash, live error, each with the identity of its own moment.
TEST_F(CrashReport, EventsCarryTheIdentityOfWhenTheyHappenedNotOfWhenTheyAreSent) {
    test::Collector collector;
    TempFolder spool;
    // Two crashes of an earlier run: the newer while user-7 was signed in, the older while nobody was.
    auto older = spool.path / "crash-1-00.spool", newer = spool.path / "crash-2-00.spool";
    // This file has no user line, so its event must carry no user at all, rather than the one
    // signed in when it is sent.
    std::ofstream(older) << "kind=signal\nsignal=6\nrelease=ombrix-studio@2026.1.1\n";
    std::ofstream(newer) << "kind=signal\nsignal=11\nrelease=ombrix-studio@2026.1.1\nuser=user-7\n";
    // Two files written in a row may get equal times; five seconds between them make the
    // newest-first order certain.
    std::filesystem::last_write_time(newer, std::filesystem::last_write_time(older) + std::chrono::seconds(5));
    // Held before the start, since the sender may take up the spooled crashes at once.
    collector.hold();
    {
        Guard guard = start(loopback_options(collector.port(), spool.path));
        // The sender is held on the newer crash; the older one and the error below wait behind it.
        ASSERT_EQ(collector.wait_for(1).size(), 1u);
        // The error is captured under user-1 and is still queued when user-2 takes over. An
        // identity read at sending time would show user-2.
        set_identity(Identity{"user-1", "team-1"});
        capture_error("LogError", "while user-1 was signed in");
        set_identity(Identity{"user-2", "team-2"});
        // Released before the guard ends: its end sends the rest of the queue and would otherwise
        // sit out the collector's 10 s limit on the held request.
        collector.release();
    }
    auto requests = collector.wait_for(3);
    ASSERT_EQ(requests.size(), 3u);
    json crash = body_of(requests[0]), unsigned_crash = body_of(requests[1]), error = body_of(requests[2]);
    EXPECT_EQ(crash["exception"]["values"][0]["type"], "SIGSEGV");
    EXPECT_EQ(crash["user"], json({{"id", "user-7"}}));
    // The spool file names a user but no team, so no tags object is made.
    EXPECT_FALSE(crash.contains("tags"));
    EXPECT_EQ(unsigned_crash["exception"]["values"][0]["type"], "SIGABRT");
    EXPECT_FALSE(unsigned_crash.contains("user"));
    EXPECT_FALSE(unsigned_crash.contains("tags"));
    EXPECT_FALSE(unsigned_crash.contains("server_name"));
    EXPECT_EQ(error["user"], json({{"id", "user-1"}}));
    EXPECT_EQ(error["tags"]["cloud.team_id"], "team-1");
}

TEST_F(CrashReport, WithoutAnAddressNothingStartsAndNothingIsSent) {
    test::Collector collector;
    auto options = make_options("", "2026.1.1", {}, env_of({}));
    Guard guard = start(*options);
    EXPECT_FALSE(guard.active());
    capture_error("X", "never sent");
    // Ending the guard first gives a queued event its chance to go out, so the check below does
    // not pass merely by being early.
    guard.reset();
    // An absence can only be shown by waiting the time out; 300 ms stands in for the default 10 s,
    // which would be spent in full on every run.
    EXPECT_TRUE(collector.wait_for(1, std::chrono::milliseconds(300)).empty());
}

// A crash writes its spool file from the crashing process; the next start sends it and removes it.
void expect_crash_is_sent_on_next_start(const std::function<void()>& crash, int signal, const char* type,
                                        const char* value) {
    test::Collector collector;
    TempFolder spool;
    // The crashing child must write into this process's spool folder, so it is forked, not re-run.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The guard, the identity and the crash exist only in the child; the parent gets nothing from
    // it but the spool file. The child must die by the signal itself, so a handler that spools and
    // then exits normally would fail here.
    EXPECT_EXIT(
        {
            Guard guard = start(loopback_options(collector.port(), spool.path));
            set_identity(Identity{"user-7", "team-3"});
            crash();
        },
        ::testing::KilledBySignal(signal), "");
    // Exactly one file: a crash that passes through more than one handler must not be spooled
    // twice.
    ASSERT_EQ(spool.spool_files().size(), 1u);
    // Mode 0600, with no access for group or others; the file holds the identity of the signed-in
    // user.
    EXPECT_EQ(std::filesystem::status(spool.spool_files()[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The child's identity ended with the child. With the parent's cleared as well, the user-7
    // found below can only come from the spool file.
    set_identity(std::nullopt);
    {
        // Starting takes up the spooled crash, and the immediate end of the guard waits until it
        // has been sent.
        Guard guard = start(loopback_options(collector.port(), spool.path));
    }
    auto requests = collector.wait_for(1);
    ASSERT_EQ(requests.size(), 1u);
    json event = body_of(requests[0]);
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["release"], "ombrix-studio@2026.1.1");
    EXPECT_EQ(event["user"], json({{"id", "user-7"}}));
    EXPECT_EQ(event["tags"]["cloud.team_id"], "team-3");
    EXPECT_FALSE(event.contains("server_name"));
    EXPECT_EQ(event["exception"]["values"][0]["type"], type);
    EXPECT_EQ(event["exception"]["values"][0]["value"], value);
    // The collector answered 200, so the file is gone. A refused crash keeps its file, as a later
    // test shows.
    EXPECT_TRUE(spool.spool_files().empty());
}

TEST_F(CrashReport, FatalSignalIsSpooledAndSentOnTheNextStart) {
    expect_crash_is_sent_on_next_start([] { ::raise(SIGSEGV); }, SIGSEGV, "SIGSEGV", "fatal signal 11");
}

// An uncaught exception ends in abort, hence SIGABRT, yet the report must name the exception's
// type and message instead of the signal. The helper's check for a single file also covers the
// abort that follows.
TEST_F(CrashReport, UncaughtExceptionIsSpooledAndSentOnTheNextStart) {
    expect_crash_is_sent_on_next_start([] {
            // Thrown on a thread of its own, so that nothing catches it.
            std::thread([] { throw std::runtime_error("robot exploded"); }).join();
        }, SIGABRT,
                                       "std::runtime_error", "robot exploded");
}

TEST_F(CrashReport, ASpooledCrashStaysWhenTheCollectorRefusesIt) {
    TempFolder spool;
    std::ofstream(spool.path / "crash-1-00.spool") << "kind=signal\nsignal=7\nrelease=ombrix-studio@2026.1.1\n";
    test::Collector refusing(500);
    {
        Guard guard = start(loopback_options(refusing.port(), spool.path));
    }
    // The guard has ended, so no more requests can come: one request means that a refused crash is
    // not tried again within the same start.
    EXPECT_EQ(refusing.wait_for(1).size(), 1u);
    EXPECT_EQ(spool.spool_files().size(), 1u);
}

// Of 13 spooled crashes 10 are kept, so the three oldest, 0, 1 and 2, are deleted unsent.
TEST_F(CrashReport, OnlyTheNewestUnsentCrashesAreKept) {
    TempFolder spool;
    for (int i = 0; i < 13; ++i) {
        auto file = spool.path / fmt::format("crash-{}-00.spool", i);
        std::ofstream(file) << "kind=signal\nsignal=11\nrelease=ombrix-studio@2026.1.1\n";
        // Age is read from the write time, each file a second newer than the last. By name,
        // crash-10 would sort before crash-2, and the wrong three would go: 0, 1 and 10.
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(i));
    }
    // Refusing keeps the ten files in place to be counted; an answer of 200 would remove them.
    test::Collector refusing(503);
    {
        Guard guard = start(loopback_options(refusing.port(), spool.path));
    }
    // Each kept crash is tried once, so a refusal does not stop those behind it.
    EXPECT_EQ(refusing.wait_for(10).size(), 10u);
    auto kept = spool.spool_files();
    ASSERT_EQ(kept.size(), 10u);
    for (int oldest : {0, 1, 2})
        EXPECT_FALSE(std::filesystem::exists(spool.path / fmt::format("crash-{}-00.spool", oldest)));
}

// What a part with a reporter copy of its own passes on: the recorder stands for the running reporter.
struct ForwardRecorder {
    // Static, because Forward takes plain function pointers, which cannot carry a recorder object.
    // The list outlives a test and has to be cleared before use.
    static inline std::vector<std::optional<Identity>> identities;
    // A null user id means that nobody is signed in, and a null team id that the user has no team.
    // The texts are copied into the recorded identity.
    static void set_identity(const char* user_id, const char* team_id) {
        if (!user_id) identities.emplace_back(std::nullopt);
        else identities.emplace_back(Identity{user_id, team_id ? std::optional<std::string>(team_id) : std::nullopt});
    }
    // Must not return. Exit code 3 and the line on stderr show the death test that the exception
    // came here and not to the default abort; _Exit skips exit handlers and static destructors.
    [[noreturn]] static void uncaught(const char* type, const char* message) {
        std::fprintf(stderr, "recorded %s: %s\n", type, message);
        std::_Exit(3);
    }
};

// Forwarding lasts as long as its guard: user-9, set afterwards, is stored in the copy but not
// passed on. Clearing the identity is passed on too, as the third entry.
TEST_F(CrashReport, AForwardingCopyPassesEveryIdentityOnUntilItsGuardEnds) {
    ForwardRecorder::identities.clear();
    {
        ForwardGuard forwarding(Forward{.set_identity = &ForwardRecorder::set_identity});
        set_identity(Identity{"user-7", "team-3"});
        set_identity(Identity{"user-8", std::nullopt});
        set_identity(std::nullopt);
    }
    set_identity(Identity{"user-9", std::nullopt});
    std::vector<std::optional<Identity>> expected{Identity{"user-7", "team-3"}, Identity{"user-8", std::nullopt}, std::nullopt};
    EXPECT_EQ(ForwardRecorder::identities, expected);
    // The copy keeps its own identity as well, for the part's readers.
    EXPECT_EQ(identity(), (Identity{"user-9", std::nullopt}));
}

// The child leaves with code 3 instead of dying by SIGABRT, which proves that the handed-over
// function ran in place of the usual ending.
TEST_F(CrashReport, AForwardingCopyHandsItsUncaughtExceptionsToTheRunningReporter) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            ForwardGuard forwarding(Forward{.set_identity = &ForwardRecorder::set_identity, .uncaught = &ForwardRecorder::uncaught});
            std::thread([] { throw std::runtime_error("robot exploded"); }).join();
        },
        ::testing::ExitedWithCode(3), "recorded std::runtime_error: robot exploded\n");
}

// The uncaught function is offered only while a started guard is alive, and is null before and
// after it. The identity function is there even without a guard.
TEST_F(CrashReport, OnlyAReporterWithCrashHandlersTakesUncaughtExceptionsFromAnotherPart) {
    EXPECT_NE(forward_to_this_reporter().set_identity, nullptr);
    EXPECT_EQ(forward_to_this_reporter().uncaught, nullptr);
    test::Collector collector;
    TempFolder spool;
    {
        Guard guard = start(loopback_options(collector.port(), spool.path));
        EXPECT_NE(forward_to_this_reporter().uncaught, nullptr);
    }
    EXPECT_EQ(forward_to_this_reporter().uncaught, nullptr);
}

// The pattern is anchored at both ends, so the message must be all that the child writes to
// stderr. Googletest runs suites whose names end in DeathTest ahead of the others.
TEST(CrashReportDeathTest, AMalformedAddressEndsStartUpWithExitCode101) {
    EXPECT_EXIT(start_or_exit("2026.1.1", "https://no-key.example/1"), ::testing::ExitedWithCode(101),
                "^invalid value for DSN\n$");
}

}  // namespace
}  // namespace ombrix::crash_report
