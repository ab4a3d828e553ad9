#pragma once
// Test support for the agent: fake windows that serve the agent socket protocol in a private
// temporary folder, and a runner for the built executable.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix::test {

// A private folder (0700) removed with everything in it at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// A window's agent socket. It answers each request line with what `answer` gives for the parsed
// request (the raw line to write, or none to write nothing and close), one connection at a time.
class FakeWindow {
public:
    using Answer = std::function<std::optional<std::string>(const nlohmann::json& request)>;
    // An answer that also sees the request's connection, to watch what the client does with it.
    using ConnectionAnswer = std::function<std::optional<std::string>(const nlohmann::json& request, int connection)>;

    // A window of API version 2 answering info with `info` (id added) and every call with a Reply
    // that echoes the call's args.
    FakeWindow(const std::string& folder, const std::string& id, nlohmann::json info = nlohmann::json::object());
    FakeWindow(const std::string& folder, const std::string& id, Answer answer);
    FakeWindow(const std::string& folder, const std::string& id, ConnectionAnswer answer);
    ~FakeWindow();

    // The params of every call request received, in order.
    std::vector<nlohmann::json> calls() const;
    const std::string& path() const { return m_path; }
    // Stops answering info: connections are accepted and left waiting.
    void hang() { m_hang = true; }

    static std::string result_line(const nlohmann::json& result);

private:
    void serve();
    void handle(int connection);

    std::string m_path;
    ConnectionAnswer m_answer;
    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    std::atomic<bool> m_hang{false};
    mutable std::mutex m_mutex;
    std::vector<nlohmann::json> m_calls;
    std::thread m_thread;
};

struct Run {
    std::string out;
    std::string err;
    int code = -1;
};

// Runs the built executable with the arguments, extra environment entries and standard input;
// bounded to 30 seconds.
Run run_ombrix(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
               const std::string& input = "");

}  // namespace ombrix::test
