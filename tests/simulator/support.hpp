#pragma once
// What the simulator tests share: a private project folder, an application handle that records the
// events it is given as written, and a fake Gradle wrapper.

#include "tests/support/descriptors.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/handles.hpp"
#include "tests/lib/support.hpp"

namespace simulator_test {

namespace stdfs = std::filesystem;

using ombrix::test_support::TempDir;

// Writes the file, creating the folders on its way.
inline void write_text(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    ombrix::test_support::write_text(path.string(), text);
}

inline std::string read_text(const stdfs::path& path) { return ombrix::test_support::read_text(path.string()); }

// One emitted event, its payload as the handle was given it.
struct Emitted {
    std::string event;
    std::string payload;
};

class RecordingApp : public ombrix::framework::AppHandle {
public:
    void emit(std::string event, nlohmann::json payload) override { record({std::move(event), payload.dump()}); }
    void emit_json_text(std::string event, std::string text) override { record({std::move(event), std::move(text)}); }
    void emit_to(std::string, std::string, nlohmann::json) override {}
    std::shared_ptr<ombrix::framework::WindowHandle> window(std::string_view) override { return nullptr; }
    std::vector<std::string> window_labels() override { return {}; }
    void allow_asset_file(const stdfs::path&) override {}
    void exit(int) override {}

    std::vector<Emitted> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Waits at most `limit` until `count` events have arrived; answers all of them.
    std::vector<Emitted> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return m_events.size() >= count; });
        return m_events;
    }

private:
    void record(Emitted emitted) {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(emitted));
        }
        m_changed.notify_all();
    }
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Emitted> m_events;
};

// A build file that applies GradleRIO of the year and already has the simulation lines it needs.
inline std::string ready_build_gradle(int year = 2026) {
    return "plugins {\n    id \"java\"\n    id \"edu.wpi.first.GradleRIO\" version \"" + std::to_string(year) +
           ".1.1\"\n}\nwpi.sim.addGui().defaultEnabled = false\n"
           "wpi.sim.addWebsocketsServer().defaultEnabled = true\n";
}

// A Gradle wrapper stand-in: records its arguments, its folder and JAVA_HOME next to itself, then runs
// the given shell lines.
inline void write_fake_gradlew(const stdfs::path& project, const std::string& body) {
    write_text(project / "gradlew",
               "printf '%s\\n' \"$@\" > gradlew-args\n"
               "pwd > gradlew-folder\n"
               "printf '%s' \"${JAVA_HOME-unset}\" > gradlew-java-home\n" +
                   body + "\n");
}

// A wrapper body that leaves a daemon's double fork with setsid, which has neither the wrapper for an
// ancestor nor its session, and then waits. Each process of the tree writes its number to `pids`: a
// child in the wrapper's session, the daemon, the wrapper; then the wrapper's parent, the supervisor,
// to `supervisor.pid`. It prints "started".
inline const std::string kEscapingWrapper =
    "sleep 600 & echo $! >> pids\n"
    "sh -c 'setsid sh -c \"echo \\$\\$ >> pids; exec sleep 600\" &'\n"
    "while [ $(wc -l < pids) -lt 2 ]; do sleep 0.01; done\n"
    "echo $$ >> pids\necho started\necho $PPID > supervisor.pid\nwait";

// The process numbers in the file, in order.
inline std::vector<pid_t> read_pids(const stdfs::path& file) {
    std::vector<pid_t> pids;
    std::istringstream in(read_text(file));
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
}

// Waits at most `limit` for the file to exist with content.
inline std::optional<std::string> wait_for_file(const stdfs::path& path,
                                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto text = read_text(path);
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// Whether a process with this number still runs; an ended one that nobody reaped yet does not count.
inline bool process_alive(pid_t pid) { return ::ombrix::testing::process_runs(pid); }

// Waits at most `limit` for the process to end.
inline bool ends_within(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace simulator_test
