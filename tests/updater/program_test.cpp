// The update path through the real program: its pages check the stable channel of a loopback HTTPS
// server (trusted through the probe build's seam), download, and install; a signed installer program
// starts with its arguments and the program ends with exit code 0. The server keeps its connections
// open after an answer, as ordinary servers do, unless a test has it end them.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/shell/program.hpp"
#include "tests/support/descriptors.hpp"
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
        return steps_of(program);
    }

    // Waits until the running probe's page reports, and answers the steps it saw.
    json steps_of(Running& program) {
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
    // Whether the server ends each connection after its answer.
    std::atomic<bool> m_closing{false};
    testing::HttpServer backend{[this](const testing::HttpRequestSeen& request, testing::HttpServer& server, int fd) {
        std::string body;
        bool found = false;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_bodies.find(request.target);
            found = it != m_bodies.end();
            if (found) body = it->second;
        }
        const std::string_view connection = m_closing ? "Connection: close\r\n" : "";
        testing::HttpServer::send_all(fd, found ? testing::HttpServer::response(200, "OK", body, connection)
                                                : testing::HttpServer::response(404, "Not Found", "", connection));
        if (m_closing) server.close_after(fd);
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

// A package of a few megabytes ends at its announced length whether the host keeps its connection open
// afterwards or not, also when the reader takes each piece only after libcurl has held it back, so that
// the last bytes come while the transfer resumes. An end that waited for the connection would run into
// the 30 s stall limit.
TEST_F(UpdateProgram, AMultiMegabytePackageIsCachedWholeWhetherTheHostKeepsItsConnectionOrNot) {
    // Not an installer of any kind, so the install answers and the page reports everything it saw.
    std::string package = "a signed package of a few megabytes\n";
    for (std::uint32_t i = 0; package.size() < 2'400'000; ++i) package += static_cast<char>((i * 2654435761u) >> 24);
    offer(package);
    struct Case {
        std::string name;
        bool closing;
        // Unread bytes that may wait before the transfer pauses; 0 pauses it whenever a piece arrives
        // while the reader is still busy with the one before.
        std::optional<std::string> read_ahead;
    };
    const Case cases[] = {
        {"connection kept", false, std::nullopt},
        {"connection kept, paused at each piece", false, "0"},
        {"connection closed, paused at each piece", true, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_closing = c.closing;
        fs::remove_all(sandbox.path("cache") / "studio.ombrix/update");
        auto command = probe();
        if (c.read_ahead) command.environment.set("OMBRIX_TEST_UPDATE_READ_AHEAD", *c.read_ahead);
        Running program(command);
        auto steps = steps_of(program);
        ASSERT_TRUE(steps.is_object()) << steps;
        EXPECT_EQ(steps["check"]["ok"]["downloaded"], false);
        EXPECT_EQ(steps["download"]["ok"], nullptr) << steps["download"];
        EXPECT_EQ(steps["progress"].back(), 100);
        EXPECT_EQ(steps["install"]["error"], "invalid updater binary format");
        EXPECT_TRUE(updater_test::read_file(sandbox.path("cache") / "studio.ombrix/update/package") == package)
            << "the cached package differs";
        // A third of the stall limit at most, however loaded the machine.
        EXPECT_LT(steps.value("downloadMs", 1'000'000), 10'000);
        std::string key = "download_ms_" + c.name;
        std::ranges::replace_if(key, [](char ch) { return ch == ' ' || ch == ','; }, '_');
        RecordProperty(key, steps.value("downloadMs", -1));
    }
}

// Whether the process runs (an ended one that nobody reaped yet does not count).
bool process_alive(pid_t pid) { return ::ombrix::testing::process_runs(pid); }

// An installer that cannot start answers its error and changes nothing: the simulation still runs, the
// video export still takes frames, the window's agent endpoint still answers, and the update is still
// there to install.
TEST_F(UpdateProgram, AFailedStartLeavesTheSimulationTheExportAndTheAgentEndpointRunning) {
    offer("#!/nonexistent/interpreter\n");
    const auto work = sandbox.path("work");
    const auto project = work / "project";
    fs::create_directories(project);
    std::ofstream(project / "build.gradle") << "plugins {\n    id \"edu.wpi.first.GradleRIO\" version \"2026.1.1\"\n}\n"
                                               "wpi.sim.addGui().defaultEnabled = false\n"
                                               "wpi.sim.addWebsocketsServer().defaultEnabled = true\n";
    // The Gradle wrapper's stand-in starts a child of its own, as the build tool does.
    std::ofstream(project / "gradlew") << "sleep 60 &\necho $! > simulation.pid\nwait\n";
    auto scene = sandbox.write_log("work/scene.wpilog");
    auto command = probe();
    command.args = {scene.string()};
    Running program(command);
    auto steps = steps_of(program);
    ASSERT_TRUE(steps.is_object()) << steps;
    for (auto step : {"agent", "simulation", "frame"}) EXPECT_EQ(steps[step]["ok"], nullptr) << step << ": " << steps[step];
    EXPECT_EQ(steps["video"]["ok"], (work / "export.mp4").string());

    EXPECT_EQ(steps["install"]["error"], "No such file or directory (os error 2)");
    EXPECT_EQ(steps["retry"]["error"], "No such file or directory (os error 2)") << "the update stays open";
    EXPECT_EQ(steps["simulationAfter"]["ok"], project.string());
    EXPECT_EQ(steps["frameAfter"]["ok"], nullptr) << steps["frameAfter"];
    EXPECT_EQ(steps["recheck"]["ok"]["downloaded"], true);

    std::string simulation;
    EXPECT_TRUE(wait_until([&] { return std::getline(std::ifstream(project / "simulation.pid"), simulation).good(); }));
    pid_t simulation_pid = simulation.empty() ? 0 : std::stoi(simulation);
    EXPECT_TRUE(simulation_pid > 0 && process_alive(simulation_pid)) << "the simulation's process ended";
    EXPECT_TRUE(fs::exists(work / "export.mp4")) << "the export's file was deleted";

    // The agent endpoint answers a console asking for the windows.
    auto list = sandbox.command({"window", "list", "--json-output"}, work);
    list.out = process::Stdio::Pipe;
    list.err = process::Stdio::Pipe;
    auto listed = process::run_collect(list, kWorkLimit);
    ASSERT_TRUE(listed) << listed.error();
    auto windows = json::parse(listed->out, nullptr, false);
    EXPECT_TRUE(windows.is_object() && windows["windows"].size() == 1) << listed->out << listed->err;

    EXPECT_FALSE(program.wait_for(100ms)) << "the program ended";
    if (simulation_pid > 0 && process_alive(simulation_pid)) ::kill(simulation_pid, SIGKILL);
}

// Hardened systems mount the temporary folder noexec. The installer then starts from the cache folder.
// The mount lives in a mount namespace of the program's own, so it ends with the program.
TEST_F(UpdateProgram, AnInstallerStartsFromTheCacheFolderWhenTheTemporaryFolderIsNoexec) {
    const auto tmp = sandbox.path("tmp");
    fs::create_directories(tmp);
    const std::string mount = "mount -t tmpfs -o noexec,size=64m ombrix-test-noexec \"$TMPDIR\"";
    {
        process::Command can_mount{.program = "unshare", .args = {"--mount", "--propagation", "private", "sh", "-c", mount}};
        can_mount.environment.set("TMPDIR", tmp);
        can_mount.in = process::Stdio::Null;
        can_mount.out = can_mount.err = process::Stdio::Pipe;
        auto tried = process::run_collect(can_mount, kWorkLimit);
        if (!tried || !tried->status.success())
            GTEST_SKIP() << "a tmpfs can't be mounted in a mount namespace here (it needs root): "
                         << (tried ? tried->err : tried.error());
    }
    auto record = sandbox.path("record");
    offer("#!/bin/sh\n"
          "{ printf '%s\\n' \"$@\"; pwd; } > " + record.string() + ".part\n"
          "mv " + record.string() + ".part " + record.string() + "\n");
    // Folders that earlier installs left there: one long done, and one of a moment ago.
    const auto installers = sandbox.path("cache") / "studio.ombrix/installers";
    fs::create_directories(installers.parent_path());
    ASSERT_EQ(::mkdir(installers.c_str(), 0700), 0);
    fs::create_directories(installers / "ombrix-update-old");
    fs::create_directories(installers / "ombrix-update-recent");
    fs::last_write_time(installers / "ombrix-update-old", fs::file_time_type::clock::now() - std::chrono::hours(48));
    // Mounts the noexec folder, shows that nothing starts from it, then becomes the program.
    auto marker = sandbox.path("marker");
    auto command = probe();
    command.args = {"--mount", "--propagation", "private", "sh", "-c",
                    mount + " && printf '#!/bin/sh\\n' > \"$TMPDIR/try\" && chmod +x \"$TMPDIR/try\" && "
                    "{ \"$TMPDIR/try\" 2>/dev/null && echo runs || echo noexec; } > " + marker.string() + " && exec \"$0\"",
                    command.program};
    command.program = "unshare";
    Running program(command);
    ASSERT_TRUE(program.started());
    auto ended = program.wait_for(60s);
    ASSERT_TRUE(ended) << "the program did not end";
    EXPECT_EQ(ended->code, 0);
    std::string mark;
    std::getline(std::ifstream(marker), mark);
    EXPECT_EQ(mark, "noexec") << "the temporary folder was not noexec";
    ASSERT_TRUE(wait_until([&] { return fs::exists(record); }));
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(std::vector(lines.begin(), lines.begin() + 4), (std::vector<std::string>{"--passive", "--update", "--relaunch", "--args"}));
    EXPECT_TRUE(lines[4].starts_with((installers / "ombrix-update-").string())) << lines[4];
    EXPECT_FALSE(fs::exists(installers / "ombrix-update-old"));
    EXPECT_TRUE(fs::exists(installers / "ombrix-update-recent"));
    // No mount is left behind in the test's namespace.
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) EXPECT_EQ(line.find(tmp.string()), std::string::npos) << line;
}

}  // namespace
}  // namespace ombrix::shell_test
