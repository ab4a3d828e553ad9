// The update path through the real program: its pages check the stable channel of a loopback HTTPS
// server (trusted through the probe build's seam), download, and install; a signed installer program
// starts with its arguments and the program ends with exit code 0.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/shell/program.hpp"
#include "tests/support/http_server.hpp"
#include "tests/updater/support.hpp"
#include "tests/updater/tls_front.hpp"

namespace ombrix::shell_test {
namespace {

using nlohmann::json;

class UpdateProgram : public ::testing::Test {
protected:
    // Serves a stable feed offering 2026.2.0 with `package` under /pkg, both signed by the test key.
    void offer(const std::string& package) {
        json feed = {{"version", "2026.2.0"},
                     {"platforms", {{"linux-x86_64-run", {{"url", front.origin() + "/pkg"},
                                                          {"signature", key.sign(package, "timestamp:1\tversion:2026.2.0")}}}}}};
        std::lock_guard lock(m_mutex);
        m_bodies["/studio/stable/latest.json"] = feed.dump();
        m_bodies["/pkg"] = package;
    }

    process::Command probe() const {
        auto command = sandbox.command({}, sandbox.path("work"));
        command.program = OMBRIX_UPDATE_PROBE;
        fs::create_directories(sandbox.path("tmp"));
        command.environment.set("TMPDIR", sandbox.path("tmp"))
            .set("OMBRIX_TEST_UPDATE_PUBKEY", key.public_key())
            .set("OMBRIX_TEST_UPDATE_HOST", front.origin())
            .set("OMBRIX_TEST_CA_FILE", ca.certificate());
        return command;
    }

    // Runs the probe until its page reports, and answers the steps it saw.
    json run_until_done() {
        Running program(probe());
        EXPECT_TRUE(program.started());
        std::string title;
        bool done = wait_until(
            [&] {
                for (const auto& shown : shown_titles(program.pid()))
                    if (shown.starts_with("done ") || shown.starts_with("failed ")) title = shown;
                return !title.empty();
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(done) << "the page never reported";
        EXPECT_TRUE(title.starts_with("done ")) << title;
        return title.starts_with("done ") ? json::parse(title.substr(5), nullptr, false) : json();
    }

    // Declared first: the server's thread reads them until it ends.
    std::mutex m_mutex;
    std::map<std::string, std::string> m_bodies;
    Sandbox sandbox;
    updater_test::SigningKey key{sandbox.path("key")};
    updater_test::TestCa ca{sandbox.path("ca")};
    updater_test::TestCa::ServerCertificate certificate = ca.issue("server", "IP:127.0.0.1");
    testing::HttpServer backend{[this](const testing::HttpRequestSeen& request, testing::HttpServer&, int fd) {
        std::string body;
        bool found = false;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_bodies.find(request.target);
            found = it != m_bodies.end();
            if (found) body = it->second;
        }
        testing::HttpServer::send_all(fd, found ? testing::HttpServer::response(200, "OK", body)
                                                : testing::HttpServer::response(404, "Not Found", ""));
    }};
    updater_test::TlsFront front{certificate.certificate, certificate.key, backend.port()};
};

TEST_F(UpdateProgram, ASignedInstallerStartsWithItsArgumentsAndTheProgramEndsWithZero) {
    auto record = sandbox.path("record");
    offer("#!/bin/sh\n"
          "{ printf '%s\\n' \"$@\"; readlink /proc/$$/fd/0; } > " + record.string() + ".part\n"
          "mv " + record.string() + ".part " + record.string() + "\n");
    Running program(probe());
    ASSERT_TRUE(program.started());
    auto ended = program.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(ended) << "the program did not end";
    EXPECT_EQ(ended->code, 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, std::chrono::seconds(10)));
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"--passive", "--update", "--relaunch", "--args", "/dev/null"}));
    EXPECT_EQ(backend.requests(), 2);
    // The cache of the release being installed stays for the next start to judge.
    EXPECT_TRUE(fs::exists(sandbox.path("cache") / "studio.ombrix/update/package"));
    EXPECT_TRUE(fs::exists(sandbox.path("cache") / "studio.ombrix/update/release.json"));
}

TEST_F(UpdateProgram, AGarbagePackageStartsNothingAndItsUpdateStaysUsable) {
    offer("garbage, but signed");
    auto steps = run_until_done();
    ASSERT_TRUE(steps.is_object()) << steps;
    EXPECT_EQ(steps["check"]["ok"]["downloaded"], false);
    EXPECT_EQ(steps["download"]["ok"], nullptr);
    EXPECT_EQ(steps["progress"].back(), 100);
    EXPECT_EQ(steps["install"]["error"], "invalid updater binary format");
    EXPECT_EQ(steps["retry"]["error"], "invalid updater binary format");
    EXPECT_EQ(steps["recheck"]["ok"]["downloaded"], true);
    EXPECT_EQ(steps["sameRid"], false);
    EXPECT_EQ(steps["close"]["ok"], nullptr);
    EXPECT_EQ(steps["afterClose"]["error"], fmt::format("The resource id {} is invalid.", steps["recheck"]["ok"]["rid"].get<std::uint32_t>()));
    EXPECT_EQ(backend.requests(), 2) << "the recheck came from the cache";
}

TEST_F(UpdateProgram, AFailedStartClosesTheUpdateAndANewCheckOffersTheCachedPackage) {
    offer("#!/nonexistent/interpreter\n");
    auto steps = run_until_done();
    ASSERT_TRUE(steps.is_object()) << steps;
    EXPECT_EQ(steps["install"]["error"], "No such file or directory (os error 2)");
    EXPECT_EQ(steps["retry"]["error"], fmt::format("The resource id {} is invalid.", steps["check"]["ok"]["rid"].get<std::uint32_t>()));
    EXPECT_EQ(steps["recheck"]["ok"]["downloaded"], true);
    EXPECT_EQ(steps["sameRid"], false);
}

}  // namespace
}  // namespace ombrix::shell_test
