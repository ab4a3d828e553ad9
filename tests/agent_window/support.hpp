#pragma once
// Shared pieces of the agent window tests: a private runtime folder, a running runtime, a page that
// answers through agent_respond from the main thread, and a raw socket client.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime/queue_main_thread.hpp"
#include "base/runtime/runtime.hpp"
#include "src/agent/window/commands.hpp"
#include "src/agent/window/registry.hpp"
#include "src/agent/window/socket.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::agent::window::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ombrix::testing::eventually;

// A fresh owner-only folder named by OMBRIX_RUNTIME_DIR while the object lives.
class RuntimeFolder {
public:
    RuntimeFolder() {
        std::string pattern = (fs::temp_directory_path() / "agent-window-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
        ::setenv("OMBRIX_RUNTIME_DIR", m_path.c_str(), 1);
    }
    ~RuntimeFolder() {
        ::unsetenv("OMBRIX_RUNTIME_DIR");
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// A page: records every message it receives and, when told how, answers it on the main thread
// through agent_respond, as a real page does.
class FakePage : public PageChannel {
public:
    using Answer = std::function<std::optional<nlohmann::json>(const nlohmann::json& message)>;

    FakePage(AgentWindows& windows, std::string label) : m_windows(windows), m_label(std::move(label)) {}

    Status send(std::string json_text) override {
        std::optional<nlohmann::json> answer;
        {
            std::lock_guard lock(m_mutex);
            m_messages.push_back(json_text);
            if (m_failure) return fail(*m_failure);
            if (m_answer) answer = m_answer(nlohmann::json::parse(json_text));
        }
        if (answer) respond(std::move(*answer));
        return {};
    }

    // Calls agent_respond with these arguments on the main thread.
    void respond(nlohmann::json args) {
        post_to_main([this, args = std::move(args)] {
            auto read = read_agent_respond_args(args);
            ASSERT_TRUE(read) << read.error();
            agent_respond(m_windows, m_label, std::move(*read));
        });
    }

    void answer_with(Answer answer) {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(answer);
    }
    void fail_with(std::string text) {
        std::lock_guard lock(m_mutex);
        m_failure = std::move(text);
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    AgentWindows& m_windows;
    std::string m_label;
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
    Answer m_answer;
    std::optional<std::string> m_failure;
};

// The info object that the program's pages give.
inline std::optional<nlohmann::json> info_page(const nlohmann::json& message) {
    if (message["method"] != "info") return std::nullopt;
    return nlohmann::json{{"id", message["id"]},
                          {"result", {{"apiVersion", 2}, {"dashboard", nullptr}, {"source", nullptr}}}};
}

// A blocking client on a socket path; every read gives up after a few seconds.
class RawClient {
public:
    explicit RawClient(const fs::path& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) m_connect_error = errno;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    int connect_error() const { return m_connect_error; }
    int fd() const { return m_fd; }
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << std::strerror(errno);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // The next line with its line feed, or what came before the end of the stream (empty at once
    // when the server closed), or "<timeout>".
    std::string read_line(std::chrono::milliseconds limit = ombrix::testing::kWorkLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto at = m_buffer.find('\n'); at != std::string::npos) {
                std::string line = m_buffer.substr(0, at + 1);
                m_buffer.erase(0, at + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "<timeout>";
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) return std::exchange(m_buffer, {});
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // True when the server closes the connection, with nothing more written, within the limit.
    bool closed_without_reply(std::chrono::milliseconds limit = ombrix::testing::kWorkLimit) { return read_line(limit).empty(); }
    void shutdown_write() { ::shutdown(m_fd, SHUT_WR); }
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    int m_connect_error = 0;
    std::string m_buffer;
};

// A main thread, a runtime and a registry, as the desktop program has them.
class AgentWindowFixture : public ::testing::Test {
protected:
    AgentWindowFixture() {
        set_main_thread(&m_main);
        m_runtime.emplace(runtime::Runtime::Options{.workers = 2});
        m_runtime->start();
    }
    ~AgentWindowFixture() override {
        remove_all_agent_windows(m_windows);
        m_runtime.reset();
        m_main.stop();
        set_main_thread(nullptr);
    }

    // agent_listen for a label with a new page; answers the page.
    std::shared_ptr<FakePage> listen(const std::string& label) {
        auto page = std::make_shared<FakePage>(m_windows, label);
        auto status = agent_listen(m_windows, label, page, m_runtime->io(), window_runs_command);
        EXPECT_TRUE(status) << status.error();
        return page;
    }
    fs::path socket_of(const std::string& label) {
        return agent_socket_path(m_folder.path(), agent_window(m_windows, label)->id);
    }

    RuntimeFolder m_folder;
    runtime::QueueMainThread m_main;
    std::optional<runtime::Runtime> m_runtime;
    AgentWindows m_windows;
};

}  // namespace ombrix::agent::window::testing
