// Implementation of the test support (kept in a *_test.cpp file so the test folder's glob builds it).
#include "support.hpp"
#include "tests/support/limits.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

// Serves scripted replies over real Unix sockets and runs the built executable as a child process,
// so tests can put one against the other. A FakeWindow listens before its constructor returns; one
// background thread then takes a connection, reads one line, records a call, asks the answer
// function and closes. A pipe tells that thread to stop, and a mutex guards the recorded calls.
// The runner joins three pipes to the child, collects both output streams until they end or time
// runs out, then reaps it.
extern char** environ;

namespace ombrix::test {

using nlohmann::json;

TempFolder::TempFolder() {
    // mkdtemp replaces the six X characters in place, so it needs this writable string, which
    // afterwards holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-agent-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempFolder::~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string FakeWindow::result_line(const json& result) {
    // dump() escapes line feeds inside strings, so the one added here is the only raw one and ends
    // the message.
    return json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}}.dump() + "\n";
}

FakeWindow::FakeWindow(const std::string& folder, const std::string& id, json info)
    : FakeWindow(folder, id, ConnectionAnswer{}) {
    // The id replaces one the caller gave, so it agrees with the socket's name; the next two
    // members are only defaults.
    info["id"] = id;
    if (!info.contains("apiVersion")) info["apiVersion"] = 2;
    if (!info.contains("focused")) info["focused"] = false;
    m_answer = [info](const json& request, int) -> std::optional<std::string> {
        if (request["method"] == "info") return result_line(info);
        return result_line(json{{"summary", "done"}, {"result", {{"args", request["params"]["args"]}}}});
    };
}

FakeWindow::FakeWindow(const std::string& folder, const std::string& id, Answer answer)
    : FakeWindow(folder, id, ConnectionAnswer([answer = std::move(answer)](const json& request, int) {
          return answer(request);
      })) {}

FakeWindow::FakeWindow(const std::string& folder, const std::string& id, ConnectionAnswer answer)
    : m_path(folder + "/ombrix-studio-agent-" + id), m_answer(std::move(answer)) {
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns and wait in the backlog.
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0)
        throw std::runtime_error("fake window can't listen on " + m_path);
    ::chmod(m_path.c_str(), 0600);
    // The thread polls the read end, so the pipe has to exist before the thread starts.
    if (::pipe2(m_stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    m_thread = std::thread([this] { serve(); });
}

FakeWindow::~FakeWindow() {
    (void)!::write(m_stop[1], "x", 1);
    // The stop byte is never read, so the pipe stays readable for whichever poll the thread
    // reaches next. The descriptors may close only after the join.
    m_thread.join();
    ::close(m_listener);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
    ::unlink(m_path.c_str());
}

std::vector<json> FakeWindow::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void FakeWindow::serve() {
    for (;;) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before the listener, so a client still queued at shutdown isn't accepted.
        if (fds[1].revents) return;
        int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        handle(connection);
        ::close(connection);
    }
}

void FakeWindow::handle(int connection) {
    std::string line;
    char buffer[4096];
    // A stream socket can deliver a request in pieces, so reading goes on until a line feed has
    // arrived.
    while (line.find('\n') == std::string::npos) {
        pollfd fds[2] = {{connection, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) return;
        line.append(buffer, static_cast<size_t>(n));
    }
    json request = json::parse(line.substr(0, line.find('\n')));
    if (request["method"] == "call") {
        // Recorded before any reply is sent, so a test that has read the reply finds the call in
        // calls().
        std::lock_guard lock(m_mutex);
        m_calls.push_back(request["params"]);
    }
    // Keeps the connection open and silent until the destructor signals. Later clients wait in the
    // backlog meanwhile, as the one thread is held here.
    if (m_hang) {
        pollfd stop{m_stop[0], POLLIN, 0};
        ::poll(&stop, 1, -1);
        return;
    }
    auto answer = m_answer(request, connection);
    if (!answer) return;
    size_t sent = 0;
    while (sent < answer->size()) {
        // MSG_NOSIGNAL makes a client that has gone an error return; SIGPIPE would end the test
        // process.
        ssize_t n = ::send(connection, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

Run run_ombrix(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& input) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates made by dup2 lose close-on-exec, so the child keeps 0, 1 and 2 while the
    // original pipe ends close by themselves.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> storage{OMBRIX_BINARY};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once storage is complete, because growing the vector would move the
    // strings.
    for (auto& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // An inherited entry gives way to the caller's: with HOME=/a inherited and HOME set to /b,
        // only HOME=/b is passed.
        if (!env.contains(entry.substr(0, entry.find('=')))) env_storage.push_back(entry);
    }
    for (const auto& [key, value] : env) env_storage.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid;
    if (posix_spawn(&pid, OMBRIX_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("spawn failed");
    // The parent closes its copies of the child's ends next. While it held the write ends, out and
    // err would never reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);

    Run run;
    auto deadline = std::chrono::steady_clock::now() + ombrix::testing::kWorkLimit;
    bool out_open = true, err_open = true;
    char buffer[4096];
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        // poll skips a negative descriptor, so a stream that has ended can't keep waking the loop.
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) (i == 0 ? out_open : err_open) = false;
            else (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A signal is reported the way shells do it: the SIGKILL sent at the deadline gives 128 + 9 =
    // 137.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace ombrix::test
