#pragma once
// The built program as a user starts it: a real process with its own home, configuration, data,
// cache, documents and runtime folders under a temporary folder, observed through the X server's
// windows (their titles and whether they are shown) and its exit status.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::shell_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrix::testing::kWorkLimit;

// Polls until the predicate holds or the limit passes; answers whether it held. The predicates here
// ask the X server or /proc, so they are asked ten times a second.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWorkLimit) {
    return ombrix::testing::eventually(pred, limit, 100ms);
}

// The agent sockets the program's windows made in the runtime folder.
inline std::vector<fs::path> agent_sockets(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename().string().starts_with("ombrix-studio-agent-")) found.push_back(entry.path());
    return found;
}

// A temporary folder with the per-user folders of one imagined user; removed at the end.
class Sandbox {
public:
    Sandbox() {
        char pattern[] = "/tmp/ombrix-shell-XXXXXX";
        m_root = mkdtemp(pattern);
        for (auto name : {"home", "config", "data", "cache", "documents", "runtime", "xdg-runtime", "work"})
            fs::create_directories(m_root / name);
        chmod((m_root / "runtime").c_str(), 0700);
        chmod((m_root / "xdg-runtime").c_str(), 0700);
    }
    ~Sandbox() {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const fs::path& root() const { return m_root; }
    fs::path path(const std::string& name) const { return m_root / name; }

    // Writes a small log file (the start of a log's header is enough: no page here decodes it).
    fs::path write_log(const fs::path& relative) const {
        auto file = m_root / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "WPILOG";
        return file;
    }

    process::Command command(std::vector<std::string> args, const fs::path& cwd) const {
        process::Command command{.program = OMBRIX_BINARY, .args = std::move(args), .working_folder = cwd};
        command.environment.set("HOME", path("home"))
            .set("XDG_CONFIG_HOME", path("config"))
            .set("XDG_DATA_HOME", path("data"))
            .set("XDG_CACHE_HOME", path("cache"))
            .set("XDG_DOCUMENTS_DIR", path("documents"))
            .set("XDG_RUNTIME_DIR", path("xdg-runtime"))
            .set("OMBRIX_RUNTIME_DIR", path("runtime"))
            .set("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
            .set("OMBRIX_WORKER_THREADS", "2")
            .unset("SENTRY_ENVIRONMENT");
        command.in = process::Stdio::Null;
        return command;
    }

private:
    fs::path m_root;
};

// One top-level window of the X server.
struct XWindow {
    std::string id;
    std::string title;
};

inline std::string run_text(const std::string& program, std::vector<std::string> args) {
    process::Command command{.program = program, .args = std::move(args)};
    command.in = process::Stdio::Null;
    command.out = process::Stdio::Pipe;
    command.err = process::Stdio::Pipe;
    auto output = process::run_collect(std::move(command), kWorkLimit);
    return output ? output->out : std::string();
}

// The named children of the root window, as xwininfo lists them: `0x1a00003 "title": (...)`.
inline std::vector<XWindow> top_windows() {
    std::vector<XWindow> windows;
    std::istringstream lines(run_text("xwininfo", {"-root", "-children"}));
    for (std::string line; std::getline(lines, line);) {
        auto start = line.find("0x");
        auto open = line.find(" \"");
        if (start == std::string::npos || open == std::string::npos) continue;
        auto close = line.find("\": ", open + 2);
        if (close == std::string::npos) continue;
        windows.push_back({line.substr(start, line.find(' ', start) - start), line.substr(open + 2, close - open - 2)});
    }
    return windows;
}

inline bool viewable(const XWindow& window) {
    return run_text("xwininfo", {"-id", window.id}).find("Map State: IsViewable") != std::string::npos;
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Geometry&, const Geometry&) = default;
};

// A window's place and size as xwininfo reports them for the given arguments.
inline Geometry xwininfo_geometry(std::vector<std::string> args) {
    auto text = run_text("xwininfo", std::move(args));
    auto field = [&](const std::string& name) {
        auto at = text.find(name + ":");
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size() + 1);
    };
    return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

// Where the window is on the screen and its size.
inline Geometry geometry(const XWindow& window) { return xwininfo_geometry({"-id", window.id}); }

// The whole screen: its root window.
inline Geometry screen_geometry() { return xwininfo_geometry({"-root"}); }

inline std::ostream& operator<<(std::ostream& out, const Geometry& g) {
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

// The process that owns the window, as the toolkit notes it on the window.
inline std::optional<pid_t> window_pid(const XWindow& window) {
    auto text = run_text("xprop", {"-id", window.id, "_NET_WM_PID"});
    auto at = text.find(" = ");
    if (at == std::string::npos) return std::nullopt;
    return pid_t(std::atoi(text.c_str() + at + 3));
}

// The shown windows of the process, with their titles.
inline std::vector<XWindow> shown_windows(pid_t pid) {
    std::vector<XWindow> found;
    for (auto& window : top_windows())
        if (window_pid(window) == pid && viewable(window)) found.push_back(window);
    return found;
}

// The titles of the process's shown windows, sorted.
inline std::vector<std::string> shown_titles(pid_t pid) {
    std::vector<std::string> titles;
    for (auto& window : shown_windows(pid)) titles.push_back(window.title);
    std::sort(titles.begin(), titles.end());
    return titles;
}

// The title the page gives a window that shows a local log.
inline std::string log_title(const fs::path& file) {
    return file.filename().string() + " (" + file.parent_path().string() + ") - Ombrix Divude";
}

inline constexpr const char* kEmptyTitle = "Ombrix Divude";

// A running desktop program, killed with its process tree when the test ends.
class Running {
public:
    explicit Running(const process::Command& command) {
        auto child = process::spawn(command);
        if (!child) ADD_FAILURE() << "the program did not start: " << child.error();
        else m_child.emplace(std::move(*child));
    }
    ~Running() {
        if (m_child) {
            m_child->kill_tree();
            (void)m_child->wait();
        }
    }
    bool started() const { return m_child.has_value(); }
    pid_t pid() const { return m_child ? m_child->pid() : -1; }
    // The exit status once the process has ended within the limit.
    std::optional<process::ExitStatus> wait_for(std::chrono::milliseconds limit) {
        if (!m_child) return std::nullopt;
        auto status = m_child->wait_for(limit);
        if (!status || !*status) return std::nullopt;
        auto ended = **status;
        m_child.reset();
        return ended;
    }

private:
    std::optional<process::Child> m_child;
};

}  // namespace ombrix::shell_test
