// The update commands through the program's dispatcher against a loopback HTTPS server: its
// certificate authority is made by openssl and trusted only through the test settings, its packages
// are signed by the minisign tool, and it counts requests and answers any status, length or pacing,
// keeping its connections open after an answer as ordinary servers do unless a route says otherwise.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "framework/plugins/resources/resource_table.hpp"
#include "framework/testing.hpp"
#include "src/lib/commands.hpp"
#include "src/updater/cache.hpp"
#include "src/updater/updater.hpp"
#include "tests/support/http_server.hpp"
#include "tests/updater/support.hpp"
#include "tests/updater/tls_front.hpp"

namespace ombrix::updater {
namespace {

using framework::Answer;
using nlohmann::json;
using namespace std::chrono_literals;
using updater_test::read_file;
using updater_test::write_file;

// One answer of the test server.
struct Route {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    // Extra header lines, each ending in CRLF; the Content-Length line is left out when `length` is
    // empty and set to it otherwise.
    std::string headers;
    std::optional<std::string> length;
    std::size_t chunk = 0;  // when not 0, the body goes out in pieces of this size
    std::chrono::milliseconds pause{0};  // before each piece, and before the body when not in pieces
    // The server says "Connection: close" and ends the connection after the answer, as it must when
    // the body has no usable length.
    bool close = false;
};

// Records what the install asks of the program without ending the test.
class RecordingHost : public InstallHost {
public:
    void clean_up() override { add("clean up"); }
    Status start(const process::Command& command) override {
        add("start " + command.program);
        return {};
    }
    void end_process(int code) override { add("end " + std::to_string(code)); }
    std::vector<std::string> steps() const {
        std::lock_guard lock(m_mutex);
        return m_steps;
    }

private:
    void add(std::string step) {
        std::lock_guard lock(m_mutex);
        m_steps.push_back(std::move(step));
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_steps;
};

class UpdateCommands : public ::testing::Test {
protected:
    UpdateCommands() {
        runtime.start();
        services.io = &runtime.io();
    }
    ~UpdateCommands() override {
        runtime.stop();
        runtime.join();
    }

    void SetUp() override { make_updater(front.origin()); }

    void make_updater(const std::string& host, std::chrono::milliseconds stall = 10s, std::uint64_t feed_limit = 10 << 20,
                      std::optional<std::string> pubkey = std::nullopt) {
        auto settings = updater_test::test_settings(dir.path(), host, pubkey.value_or(key.public_key()));
        settings.extra_ca_file = ca.certificate();
        settings.stall_limit = stall;
        settings.connect_timeout = 5s;
        settings.feed_limit = feed_limit;
        settings.program_args = {"--flag"};
        states = std::make_unique<framework::StateRegistry>();
        auto& updater = states->manage<Updater>(std::move(settings));
        updater.set_install_host(host_recorder);
        states->manage<plugins::WindowResources>();
    }

    void route(const std::string& target, Route answer) {
        std::lock_guard lock(m_mutex);
        m_routes[target] = std::move(answer);
    }

    std::vector<testing::HttpRequestSeen> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

    // Dispatches one call from the window and waits for its answer.
    Answer call(const std::string& name, json args, const std::string& label = "main") {
        auto test_call = framework::testing::make_test_call({name, std::move(args), {},
                                                             std::make_shared<framework::testing::FakeWindow>(label),
                                                             channels, nullptr, states.get()});
        EXPECT_TRUE(files::command_dispatcher(std::move(test_call.call), services));
        auto answer = test_call.answer->wait();
        EXPECT_TRUE(answer) << name << " did not answer";
        return answer.value_or(Answer::error("(no answer)"));
    }

    static std::string error_of(const Answer& answer) {
        return answer.kind == Answer::Kind::Error ? answer.value.get<std::string>() : "(not an error: " + answer.value.dump() + ")";
    }

    // A feed offering `version` with its package under /pkg, signed for that version.
    json feed(const std::string& version, const std::string& package) {
        return {{"version", version},
                {"notes", "Faster logs"},
                {"platforms", {{"linux-x86_64", {{"url", front.origin() + "/pkg"}, {"signature",
                                                                                   key.sign(package, "timestamp:1\tversion:" + version)}}}}}};
    }

    // Serves the feed and its package; answers the feed document.
    json serve_release(const std::string& version, const std::string& package, Route package_route = {}) {
        json document = feed(version, package);
        route("/studio/stable/latest.json", {.body = document.dump()});
        package_route.body = package;
        route("/pkg", package_route);
        return document;
    }

    std::filesystem::path cache() const { return dir / "cache/update"; }

    std::vector<json> progress(std::uint32_t channel) const {
        std::vector<json> values;
        for (const auto& [id, message] : channels->messages())
            if (id == channel) values.push_back(std::get<json>(message));
        return values;
    }

    // Declared first: the server's thread reads them until it ends.
    mutable std::mutex m_mutex;
    std::map<std::string, Route> m_routes;
    std::vector<testing::HttpRequestSeen> m_seen;

    updater_test::TempDir dir;
    updater_test::SigningKey key{dir / "key"};
    updater_test::TestCa ca{dir / "ca"};
    updater_test::TestCa::ServerCertificate certificate = ca.issue("server", "IP:127.0.0.1");
    testing::HttpServer backend{[this](const testing::HttpRequestSeen& request, testing::HttpServer& server, int fd) {
        serve(request, server, fd);
    }};
    updater_test::TlsFront front{certificate.certificate, certificate.key, backend.port()};
    runtime::Runtime runtime{runtime::Runtime::Options{.workers = 2}};
    files::CommandServices services;
    std::shared_ptr<framework::testing::FakeChannels> channels = std::make_shared<framework::testing::FakeChannels>();
    std::shared_ptr<RecordingHost> host_recorder = std::make_shared<RecordingHost>();
    std::unique_ptr<framework::StateRegistry> states;

private:
    void serve(const testing::HttpRequestSeen& request, testing::HttpServer& server, int fd) {
        Route answer;
        {
            std::lock_guard lock(m_mutex);
            m_seen.push_back(request);
            auto it = m_routes.find(request.target);
            if (it == m_routes.end()) answer = {.status = 404, .reason = "Not Found"};
            else answer = it->second;
        }
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
        if (answer.close) {
            head += "Connection: close\r\n";
            server.close_after(fd);
        }
        if (!answer.length) answer.length = std::to_string(answer.body.size());
        if (!answer.length->empty()) head += "Content-Length: " + *answer.length + "\r\n";
        head += answer.headers + "\r\n";
        if (!testing::HttpServer::send_all(fd, head)) return;
        std::string_view body = answer.body;
        std::size_t piece = answer.chunk ? answer.chunk : std::max<std::size_t>(body.size(), 1);
        while (!body.empty() && !backend.stopping()) {
            std::this_thread::sleep_for(answer.pause);
            if (!testing::HttpServer::send_all(fd, body.substr(0, piece))) return;
            body.remove_prefix(std::min(piece, body.size()));
        }
    }
};

const std::string kPackage = "#!/bin/sh\n# the 2026.2.0 installer\n" + std::string(300'000, 'p');

TEST_F(UpdateCommands, CheckDownloadAndASecondCheckFromTheCacheWithoutARequest) {
    auto served = serve_release("2026.2.0", kPackage, {.chunk = 4700, .pause = 2ms});
    auto offer = call("check_release_channel", {{"channel", "stable"}});
    ASSERT_EQ(offer.kind, Answer::Kind::JsonText) << error_of(offer);
    auto rid = offer.value["rid"].get<std::uint32_t>();
    EXPECT_EQ(offer.text, fmt::format(R"({{"rid":{},"version":"2026.2.0","downloaded":false}})", rid));
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].method, "GET");
    EXPECT_EQ(seen()[0].headers["accept"], "application/json");
    EXPECT_EQ(seen()[0].headers["user-agent"], "ombrix-updater/2026.1.1");
    EXPECT_FALSE(std::filesystem::exists(cache())) << "a check creates no cache folder";

    auto downloaded = call("download_update", {{"rid", rid}, {"channel", "stable"}, {"onProgress", "__CHANNEL__:5"}});
    ASSERT_EQ(downloaded.kind, Answer::Kind::Json) << error_of(downloaded);
    EXPECT_EQ(downloaded.value, nullptr);
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[1].target, "/pkg");
    EXPECT_EQ(seen()[1].headers["accept"], "application/octet-stream");
    EXPECT_EQ(seen()[1].headers["user-agent"], "ombrix-updater/2026.1.1");

    // Whole percentages, each once, rising to 100. How many there are depends on how the body's pieces
    // arrive (pieces that wait while the reader is busy are read as one), so only the order is fixed.
    auto percents = progress(5);
    ASSERT_GE(percents.size(), 2u);
    for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_LT(percents[i - 1].get<int>(), percents[i].get<int>());
    EXPECT_EQ(percents.back(), 100);

    EXPECT_EQ(read_file(cache() / "package"), kPackage);
    EXPECT_EQ(read_file(cache() / "release.json"),
              R"({"endpoint":")" + front.origin() + R"(/studio/stable/latest.json","rawJson":)" + served.dump() + "}");

    auto again = call("check_release_channel", {{"channel", "stable"}});
    ASSERT_EQ(again.kind, Answer::Kind::JsonText) << error_of(again);
    EXPECT_EQ(again.value["downloaded"], true);
    EXPECT_EQ(again.value["version"], "2026.2.0");
    EXPECT_NE(again.value["rid"], rid);
    EXPECT_EQ(seen().size(), 2u) << "the cache answered without a request";
    // Both offers stay usable in their window, and in no other.
    auto& tables = *states->find<plugins::WindowResources>();
    EXPECT_EQ(tables.ids("main").size(), 2u);
    EXPECT_EQ(error_of(call("download_update", {{"rid", rid}, {"channel", "stable"}, {"onProgress", "__CHANNEL__:6"}}, "window-1")),
              fmt::format("The resource id {} is invalid.", rid));
}

TEST_F(UpdateCommands, TheFeedTable) {
    struct Case {
        std::string name;
        Route feed;
        std::string error;  // empty: null
    };
    const std::string fetch_failed = "Could not fetch a valid release JSON from the remote";
    const Case cases[] = {
        {"no update", {.status = 204, .reason = "No Content", .length = ""}, ""},
        {"not found", {.status = 404, .reason = "Not Found", .body = "{}"}, fetch_failed},
        {"server error", {.status = 500, .reason = "Internal Server Error", .body = "oops"}, fetch_failed},
        {"not JSON", {.body = "<html>"}, "error decoding response body: expected value at line 1 column 1"},
        {"bad version", {.body = R"({"version":"2026.2","url":"https://a.test/p","signature":"x"})"},
         "expected '.' after the minor version at index 6"},
        {"duplicate fields", {.body = R"({"version":"2026.2.0","name":"2026.2.0"})"}, "duplicate field `version`"},
        {"not newer", {.body = feed("2026.1.1", kPackage).dump()}, ""},
        {"pre-release of the running version", {.body = feed("2026.1.1-rc.1", kPackage).dump()}, ""},
        {"no package for this platform", {.body = R"({"version":"2026.2.0","platforms":{"windows-x86_64":{"url":"https://a.test/w","signature":"x"}}})"},
         "None of the fallback platforms `[\"linux-x86_64-run\", \"linux-x86_64\"]` were found in the response `platforms` object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        route("/studio/stable/latest.json", c.feed);
        auto answer = call("check_release_channel", {{"channel", "stable"}});
        if (c.error.empty()) {
            EXPECT_EQ(answer.kind, Answer::Kind::Json) << error_of(answer);
            EXPECT_EQ(answer.value, nullptr);
        } else {
            EXPECT_EQ(error_of(answer), c.error);
        }
    }
    EXPECT_TRUE(states->find<plugins::WindowResources>()->ids("main").empty()) << "no failure and no null leaves an entry";

    // The other channels offer any other version, build metadata and pre-releases included.
    route("/studio/nightly/latest.json", {.body = feed("2026.1.1+nightly.7", kPackage).dump()});
    EXPECT_EQ(call("check_release_channel", {{"channel", "nightly"}}).value["version"], "2026.1.1+nightly.7");
    route("/studio/dev/latest.json", {.body = feed("2026.1.0", kPackage).dump()});
    EXPECT_EQ(call("check_release_channel", {{"channel", "dev"}}).value["version"], "2026.1.0");
    route("/studio/stable/latest.json", {.body = feed("2026.1.1+b", kPackage).dump()});
    EXPECT_EQ(call("check_release_channel", {{"channel", "stable"}}).value["version"], "2026.1.1+b");
}

TEST_F(UpdateCommands, ArgumentsAreReadBeforeAnythingElseHappens) {
    EXPECT_EQ(error_of(call("check_release_channel", {{"channel", "beta"}})),
              "invalid args `channel` for command `check_release_channel`: unknown variant `beta`, expected one of "
              "`stable`, `nightly`, `dev`");
    EXPECT_EQ(error_of(call("check_release_channel", json::object())),
              "invalid args `channel` for command `check_release_channel`: command check_release_channel missing "
              "required key channel");
    EXPECT_EQ(error_of(call("download_update", {{"rid", -1}, {"channel", "stable"}, {"onProgress", "__CHANNEL__:1"}})),
              "invalid args `rid` for command `download_update`: invalid value: integer `-1`, expected u32");
    EXPECT_EQ(error_of(call("download_update", {{"rid", 1}, {"channel", "stable"}})),
              "invalid args `onProgress` for command `download_update`: command download_update missing required key "
              "onProgress");
    EXPECT_EQ(error_of(call("install_update", {{"rid", "7"}})),
              "invalid args `rid` for command `install_update`: invalid type: string \"7\", expected u32");
    // The channel may also come as an object naming it.
    route("/studio/dev/latest.json", {.status = 204, .reason = "No Content", .length = ""});
    EXPECT_EQ(call("check_release_channel", {{"channel", {{"dev", nullptr}}}}).value, nullptr);
    EXPECT_EQ(seen().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(cache()));
}

TEST_F(UpdateCommands, FailedDownloadsWriteNothingAndKeepAnEarlierCache) {
    serve_release("2026.2.0", kPackage);
    auto rid = call("check_release_channel", {{"channel", "stable"}}).value["rid"];
    ASSERT_EQ(call("download_update", {{"rid", rid}, {"channel", "stable"}, {"onProgress", "__CHANNEL__:1"}}).value, nullptr);
    const std::string package = read_file(cache() / "package");
    const std::string record = read_file(cache() / "release.json");

    std::string flipped = kPackage;
    flipped[100] ^= 0x20;
    struct Case {
        std::string name;
        Route route;
        std::string error;
    };
    const Case cases[] = {
        {"not found", {.status = 404, .reason = "Nope", .body = "missing"}, "Download request failed with status: 404 Not Found"},
        {"unknown status", {.status = 599, .reason = "Odd", .body = ""}, "Download request failed with status: 599 <unknown status code>"},
        {"a flipped byte", {.body = flipped}, "The signature verification failed"},
        {"a connection that ends early", {.body = kPackage.substr(0, 200'000), .length = std::to_string(kPackage.size()), .close = true},
         "error decoding response body"},
        {"redirected to a file", {.status = 302, .reason = "Found", .headers = "Location: file:///etc/passwd\r\n"},
         "error following redirect: Updates are fetched over https only, which this URL doesn't use: file:///etc/passwd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        route("/pkg", c.route);
        EXPECT_EQ(error_of(call("download_update", {{"rid", rid}, {"channel", "stable"}, {"onProgress", "__CHANNEL__:2"}})), c.error);
        EXPECT_EQ(read_file(cache() / "package"), package);
        EXPECT_EQ(read_file(cache() / "release.json"), record);
    }
    EXPECT_EQ(error_of(call("download_update", {{"rid", 5}, {"channel", "stable"}, {"onProgress", "__CHANNEL__:2"}})),
              "The resource id 5 is invalid.");
}

// A multi-megabyte package from a host that keeps its connection open after the answer, as ordinary
// servers do, and from one that ends it. The body ends as soon as its announced length has arrived,
// whatever the connection does afterwards; also when a slow page holds the reader back, so that the
// transfer pauses and the last bytes come while it resumes.
TEST_F(UpdateCommands, AMultiMegabytePackageEndsAtItsLengthWhetherTheHostKeepsItsConnectionOrNot) {
    std::string package = "#!/bin/sh\n# the 2026.2.0 installer\n";
    for (std::uint32_t i = 0; package.size() < 2'400'000; ++i) package += static_cast<char>((i * 2654435761u) >> 24);
    // The stall limit of a shipped build: a body that never ended ran into it.
    make_updater(front.origin(), 30s);
    struct Case {
        std::string name;
        bool close;
        bool slow_page;
        std::string after;  // bytes the host sends after the announced length
    };
    const Case cases[] = {
        {"connection kept", false, false, ""},
        {"connection kept, slow page", false, true, ""},
        {"connection kept, bytes after the length", false, false, "and then some"},
        {"connection closed", true, false, ""},
        {"connection closed, slow page", true, true, ""},
    };
    std::uint32_t channel = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(cache());
        serve_release("2026.2.0", package);
        route("/pkg", {.body = package + c.after, .length = std::to_string(package.size()), .close = c.close});
        auto rid = call("check_release_channel", {{"channel", "stable"}}).value["rid"];
        ++channel;
        // A page that takes each progress message only every 10 ms: the reader waits for it before
        // it reads on, while the host has sent the whole package long before.
        if (c.slow_page) channels = std::make_shared<framework::testing::FakeChannels>(framework::ChannelFlow::kMinCost);
        std::atomic<bool> downloaded{false};
        std::thread page([&] {
            while (c.slow_page && !downloaded) {
                std::this_thread::sleep_for(10ms);
                channels->take_all(channel);
            }
        });
        const auto started = std::chrono::steady_clock::now();
        auto answer = call("download_update", {{"rid", rid}, {"channel", "stable"}, {"onProgress", fmt::format("__CHANNEL__:{}", channel)}});
        const auto took = std::chrono::steady_clock::now() - started;
        downloaded = true;
        page.join();
        ASSERT_EQ(answer.kind, Answer::Kind::Json) << error_of(answer);
        EXPECT_EQ(answer.value, nullptr);
        EXPECT_TRUE(read_file(cache() / "package") == package) << "the cached package differs";
        auto percents = progress(channel);
        ASSERT_FALSE(percents.empty());
        EXPECT_EQ(percents.back(), 100);
        EXPECT_EQ(std::count(percents.begin(), percents.end(), json(100)), 1);
        if (c.slow_page) {
            EXPECT_GE(percents.size(), 10u) << "each piece waited for the page";
        }
        // A third of the stall limit at most, however loaded the machine: an end that waited for the
        // connection would have taken all of it.
        EXPECT_LT(took, 10s);
        std::string key = "download_ms_" + c.name;
        std::ranges::replace_if(key, [](char ch) { return ch == ' ' || ch == ','; }, '_');
        RecordProperty(key, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        channels = std::make_shared<framework::testing::FakeChannels>();
    }
}

TEST_F(UpdateCommands, ABodyWithoutAUsableLengthSendsNoProgressAndRedirectsAreFollowed) {
    // No Content-Length, or one that is not a number or is negative, counts as no length: the body
    // runs to the connection's end.
    std::uint32_t channel = 10;
    for (std::string length : {"", "abc", "-5", "12x"}) {
        SCOPED_TRACE("Content-Length: " + length);
        std::filesystem::remove_all(cache());
        serve_release("2026.2.0", kPackage, {.length = length, .chunk = 50'000, .pause = 2ms, .close = true});
        auto rid = call("check_release_channel", {{"channel", "stable"}}).value["rid"];
        auto answer = call("download_update", {{"rid", rid}, {"channel", "stable"}, {"onProgress", fmt::format("__CHANNEL__:{}", ++channel)}});
        ASSERT_EQ(answer.kind, Answer::Kind::Json) << error_of(answer);
        EXPECT_TRUE(progress(channel).empty());
        EXPECT_EQ(read_file(cache() / "package"), kPackage);
    }

    // A package link that redirects once is followed.
    route("/studio/stable/latest.json", {.body = json({{"version", "2026.3.0"},
                                                       {"url", front.origin() + "/old"},
                                                       {"signature", key.sign(kPackage, "version:2026.3.0")}}).dump()});
    route("/old", {.status = 307, .reason = "Temporary Redirect", .headers = "Location: /pkg\r\n"});
    std::filesystem::remove_all(cache());
    auto rid = call("check_release_channel", {{"channel", "stable"}}).value["rid"];
    auto answer = call("download_update", {{"rid", rid}, {"channel", "stable"}, {"onProgress", "__CHANNEL__:4"}});
    ASSERT_EQ(answer.kind, Answer::Kind::Json) << error_of(answer);
    EXPECT_EQ(seen().back().target, "/pkg");
}

// The feed is not signed, so a plain step anywhere would let anyone on the path hold updates back or
// offer an older signed release. The plain URLs here lead to the same server without TLS, which would
// answer them.
TEST_F(UpdateCommands, PlainHttpStepsAreRefusedByNameAndNeverRequested) {
    const std::string plain = fmt::format("http://127.0.0.1:{}", backend.port());
    const std::string refused = "Updates are fetched over https only, which this URL doesn't use: ";
    json document = feed("2026.2.0", kPackage);
    route("/plain/latest.json", {.body = document.dump()});
    route("/plain/pkg", {.body = kPackage});

    route("/studio/stable/latest.json", {.status = 302, .reason = "Found", .headers = "Location: " + plain + "/plain/latest.json\r\n"});
    EXPECT_EQ(error_of(call("check_release_channel", {{"channel", "stable"}})),
              "error following redirect: " + refused + plain + "/plain/latest.json");

    // A package whose link is plain, and one whose https link redirects to a plain one.
    serve_release("2026.2.0", kPackage, {.status = 307, .reason = "Temporary Redirect",
                                         .headers = "Location: " + plain + "/plain/pkg\r\n"});
    auto rid = call("check_release_channel", {{"channel", "stable"}}).value["rid"];
    EXPECT_EQ(error_of(call("download_update", {{"rid", rid}, {"channel", "stable"}, {"onProgress", "__CHANNEL__:1"}})),
              "error following redirect: " + refused + plain + "/plain/pkg");
    document["platforms"]["linux-x86_64"]["url"] = plain + "/plain/pkg";
    route("/studio/stable/latest.json", {.body = document.dump()});
    rid = call("check_release_channel", {{"channel", "stable"}}).value["rid"];
    EXPECT_EQ(error_of(call("download_update", {{"rid", rid}, {"channel", "stable"}, {"onProgress", "__CHANNEL__:1"}})),
              refused + plain + "/plain/pkg");

    for (const auto& request : seen()) EXPECT_FALSE(request.target.starts_with("/plain/")) << request.target;
    EXPECT_FALSE(std::filesystem::exists(cache()));
}

// A build without an update key could never verify a package, so it does not fetch one.
TEST_F(UpdateCommands, AKeylessBuildRefusesTheDownloadBeforeAnyPackageRequest) {
    make_updater(front.origin(), 10s, 10 << 20, "");
    serve_release("2026.2.0", kPackage);
    auto offer = call("check_release_channel", {{"channel", "stable"}});
    ASSERT_EQ(offer.kind, Answer::Kind::JsonText) << error_of(offer);
    EXPECT_EQ(error_of(call("download_update", {{"rid", offer.value["rid"]}, {"channel", "stable"}, {"onProgress", "__CHANNEL__:1"}})),
              "This build has no update key, so it can't verify updates and refuses to download or install them.");
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].target, "/studio/stable/latest.json") << "only the feed was asked";
    EXPECT_TRUE(progress(1).empty());
    EXPECT_FALSE(std::filesystem::exists(cache()));
}

// The cache folder is the user's alone: made 0700, and one that is a link is never read or written
// through.
TEST_F(UpdateCommands, TheCacheFolderIsPrivateAndALinkedOneIsRefused) {
    namespace fs = std::filesystem;
    serve_release("2026.2.0", kPackage);
    auto rid = call("check_release_channel", {{"channel", "stable"}}).value["rid"];
    ASSERT_EQ(call("download_update", {{"rid", rid}, {"channel", "stable"}, {"onProgress", "__CHANNEL__:1"}}).value, nullptr);
    struct stat info {};
    ASSERT_EQ(::lstat(cache().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // The verifying cache moves elsewhere, and a link to it takes its place.
    const fs::path elsewhere = dir / "elsewhere";
    fs::rename(cache(), elsewhere);
    fs::create_symlink(elsewhere, cache());
    auto answer = call("check_release_channel", {{"channel", "stable"}});
    EXPECT_EQ(answer.value["downloaded"], false) << "the linked cache was not taken";
    EXPECT_EQ(fs::symlink_status(cache()).type(), fs::file_type::not_found);

    fs::create_symlink(elsewhere, cache());
    EXPECT_EQ(error_of(call("install_update", {{"rid", rid}})),
              "The folder " + cache().string() + " isn't private to this user: it is a link");
    EXPECT_TRUE(host_recorder->steps().empty());
    EXPECT_EQ(fs::symlink_status(cache()).type(), fs::file_type::not_found);

    fs::create_symlink(elsewhere, cache());
    write_file(elsewhere / "package", "left alone");
    ASSERT_EQ(call("download_update", {{"rid", rid}, {"channel", "stable"}, {"onProgress", "__CHANNEL__:1"}}).value, nullptr);
    ASSERT_EQ(::lstat(cache().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(read_file(cache() / "package"), kPackage);
    EXPECT_EQ(read_file(elsewhere / "package"), "left alone");
}

TEST_F(UpdateCommands, ABadCacheIsRemovedByTheNextCheckAndTheFeedAnswers) {
    serve_release("2026.2.0", kPackage);
    auto rid = call("check_release_channel", {{"channel", "stable"}}).value["rid"];
    ASSERT_EQ(call("download_update", {{"rid", rid}, {"channel", "stable"}, {"onProgress", "__CHANNEL__:1"}}).value, nullptr);
    auto requests = seen().size();

    // A nightly check does not take the stable cache as its own.
    route("/studio/nightly/latest.json", {.status = 204, .reason = "No Content", .length = ""});
    EXPECT_EQ(call("check_release_channel", {{"channel", "nightly"}}).value, nullptr);
    EXPECT_FALSE(std::filesystem::exists(cache()));
    EXPECT_EQ(seen().size(), requests + 1);

    // A package changed after the download fails its check: removed, and the feed answers.
    rid = call("check_release_channel", {{"channel", "stable"}}).value["rid"];
    ASSERT_EQ(call("download_update", {{"rid", rid}, {"channel", "stable"}, {"onProgress", "__CHANNEL__:1"}}).value, nullptr);
    std::string changed = kPackage;
    changed.back() = 'q';
    write_file(cache() / "package", changed);
    auto answer = call("check_release_channel", {{"channel", "stable"}});
    EXPECT_EQ(answer.value["downloaded"], false);
    EXPECT_FALSE(std::filesystem::exists(cache()));
}

TEST_F(UpdateCommands, InstallVerifiesTheCachedPackageAgainBeforeHandingOver) {
    serve_release("2026.2.0", kPackage);
    auto rid = call("check_release_channel", {{"channel", "stable"}}).value["rid"];
    EXPECT_EQ(error_of(call("install_update", {{"rid", rid}})), "No such file or directory (os error 2)");
    ASSERT_EQ(call("download_update", {{"rid", rid}, {"channel", "stable"}, {"onProgress", "__CHANNEL__:1"}}).value, nullptr);

    // A package of another release fails the second check and starts nothing.
    auto good = read_file(cache() / "package");
    write_file(cache() / "package", "#!/bin/sh\n# another release\n");
    EXPECT_EQ(error_of(call("install_update", {{"rid", rid}})), "The signature verification failed");
    EXPECT_TRUE(host_recorder->steps().empty());
    write_file(cache() / "package", good);

    auto installed = call("install_update", {{"rid", rid}});
    ASSERT_EQ(installed.kind, Answer::Kind::Json) << error_of(installed);
    auto steps = host_recorder->steps();
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_TRUE(steps[0].starts_with("start " + (dir / "tmp/ombrix-update-").string())) << steps[0];
    EXPECT_EQ(steps[1], "clean up");
    EXPECT_EQ(steps[2], "end 0");
    // This host returned from the hand-over, so the cache was emptied as after an install that returns.
    EXPECT_FALSE(std::filesystem::exists(cache()));
}

TEST_F(UpdateCommands, CertificatesAreAlwaysCheckedAndSilentServersEnd) {
    // A server whose certificate another authority signed, and one whose certificate names another host.
    updater_test::TestCa stranger(dir / "stranger", "Stranger CA");
    auto foreign = stranger.issue("foreign", "IP:127.0.0.1");
    auto misnamed = ca.issue("misnamed", "DNS:updates.example.test");
    route("/studio/stable/latest.json", {.status = 204, .reason = "No Content", .length = ""});
    for (const auto& certificate : {foreign, misnamed}) {
        SCOPED_TRACE(certificate.certificate.filename().string());
        updater_test::TlsFront other(certificate.certificate, certificate.key, backend.port());
        make_updater(other.origin());
        EXPECT_EQ(error_of(call("check_release_channel", {{"channel", "stable"}})), "error sending request");
    }
    EXPECT_TRUE(seen().empty()) << "no request got through";

    // A feed that stops in the middle of its body ends at the stall limit.
    make_updater(front.origin(), 1s);
    route("/studio/stable/latest.json", {.body = std::string(100, ' ') + "{}", .length = "1000", .chunk = 50, .pause = 3s});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(call("check_release_channel", {{"channel", "stable"}})), "operation timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // A feed larger than the limit is refused.
    make_updater(front.origin(), 10s, 1000);
    route("/studio/stable/latest.json", {.body = std::string(5000, ' ') + "{}"});
    EXPECT_EQ(error_of(call("check_release_channel", {{"channel", "stable"}})), "response body is too large");
}

}  // namespace
}  // namespace ombrix::updater
