// The console roles as processes: what they map into memory, and the desktop role when its part is
// missing or can't be loaded.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tests/shell/program.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::shell_test {
namespace {

// The libraries of the desktop part, the part itself included, as their file names begin.
constexpr std::array kDesktopLibraries{"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so",
                                       "libombrix-desktop.so"};

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The desktop libraries that the memory map lists.
std::vector<std::string> desktop_libraries_in(const std::string& maps) {
    std::vector<std::string> found;
    for (auto name : kDesktopLibraries)
        if (maps.find(std::string("/") + name) != std::string::npos) found.emplace_back(name);
    return found;
}

struct TracedRun {
    int code = -1;
    std::string out;
    std::string maps;  // the process's memory map as its main thread exits
};

// Runs the command to its end with its main thread traced, so that the process stops as it exits and
// its memory map can be read before the map is torn down. Gives up (killing the process) after 30 s.
TracedRun run_traced(const process::Command& command) {
    TracedRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return run;
    }
    std::vector<std::string> args{command.program};
    args.insert(args.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto entries = command.environment.entries();
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string cwd = command.working_folder ? command.working_folder->string() : std::string(".");

    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(null, 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        ADD_FAILURE() << "fork failed";
        return run;
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    auto drain = [&] {
        char buffer[4096];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, size_t(n));
    };

    auto deadline = std::chrono::steady_clock::now() + ombrix::testing::kWorkLimit;
    bool first_stop = true;
    for (;;) {
        int status = 0;
        pid_t waited = waitpid(pid, &status, WNOHANG);
        drain();
        if (waited == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the traced program did not end";
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (waited < 0) break;
        if (WIFEXITED(status)) {
            run.code = WEXITSTATUS(status);
            break;
        }
        if (WIFSIGNALED(status)) break;
        if (!WIFSTOPPED(status)) continue;
        int signal = 0;
        if (first_stop) {
            // The stop after exec: from here on the main thread also stops as it exits.
            first_stop = false;
            ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            run.maps = read_text(fmt::format("/proc/{}/maps", pid));
        } else {
            signal = WSTOPSIG(status);  // the program's own signals pass through
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
    drain();
    close(out[0]);
    return run;
}

TEST(ConsoleRoles, TheVersionAndAnAgentCommandLoadNoGuiLibraryWhileTheDesktopLoadsThem) {
    Sandbox sandbox;
    Running program(sandbox.command({}, sandbox.path("work")));
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(wait_until([&] { return shown_titles(program.pid()) == std::vector<std::string>{kEmptyTitle}; }));
    // The same scan finds the GUI libraries and the desktop part in the desktop program's map.
    auto desktop_maps = read_text(fmt::format("/proc/{}/maps", program.pid()));
    EXPECT_EQ(desktop_libraries_in(desktop_maps).size(), kDesktopLibraries.size()) << desktop_maps;

    auto version = run_traced(sandbox.command({"--version"}, sandbox.path("work")));
    EXPECT_EQ(version.code, 0);
    EXPECT_NE(version.out.find("2026.1.1"), std::string::npos) << version.out;
    ASSERT_NE(version.maps.find(OMBRIX_BINARY), std::string::npos) << version.maps;
    EXPECT_EQ(desktop_libraries_in(version.maps), std::vector<std::string>{}) << version.maps;
    // The console roles carry their C++ runtime inside the executable.
    EXPECT_EQ(version.maps.find("/libstdc++.so"), std::string::npos) << version.maps;

    // The window's agent socket opens as its page loads, so the list is asked until the window is in it.
    TracedRun list;
    EXPECT_TRUE(wait_until([&] {
        list = run_traced(sandbox.command({"window", "list", "--json-output"}, sandbox.path("work")));
        auto answer = nlohmann::json::parse(list.out, nullptr, false);
        return list.code == 0 && answer.is_object() && answer["windows"].size() == 1;
    })) << list.code << " " << list.out;
    ASSERT_NE(list.maps.find(OMBRIX_BINARY), std::string::npos) << list.maps;
    EXPECT_EQ(desktop_libraries_in(list.maps), std::vector<std::string>{}) << list.maps;
    EXPECT_EQ(list.maps.find("/libstdc++.so"), std::string::npos) << list.maps;
}

TEST(ConsoleRoles, ADesktopPartThatIsMissingOrCannotLoadEndsTheDesktopRoleWithOneLineAndCode101) {
    struct Case {
        const char* name;
        std::optional<std::string> part;  // the file put where the part belongs; none: no file
        const char* reason;               // what the line says of it
    };
    const Case cases[] = {
        {"missing", std::nullopt, "No such file or directory"},
        {"not a shared object", std::string("not a shared object\n"), "libombrix-desktop.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        // The executable, laid out as an install lays it out, without its desktop part.
        fs::create_directories(sandbox.path("prefix/bin"));
        fs::create_directories(sandbox.path("prefix/lib/ombrix"));
        fs::copy_file(OMBRIX_BINARY, sandbox.path("prefix/bin/ombrix"));
        if (c.part) std::ofstream(sandbox.path("prefix/lib/ombrix/libombrix-desktop.so")) << *c.part;

        auto command = sandbox.command({}, sandbox.path("work"));
        command.program = sandbox.path("prefix/bin/ombrix").string();
        command.out = process::Stdio::Pipe;
        command.err = process::Stdio::Pipe;
        auto output = process::run_collect(command, kWorkLimit);
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(output->status.code, 101);
        EXPECT_EQ(output->out, "");
        const std::string& err = output->err;
        EXPECT_TRUE(err.starts_with("couldn't load the desktop part: ")) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_TRUE(err.ends_with("\n") && err.find('\n') == err.size() - 1) << err;

        // The console roles of the same executable still work without the part.
        command.args = {"--version"};
        output = process::run_collect(command, kWorkLimit);
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(output->status.code, 0) << output->err;
    }
}

}  // namespace
}  // namespace ombrix::shell_test
