#pragma once
// A real OpenSSH sshd for the tests, on 127.0.0.1 at a free port, with its own configuration, host
// key and client keys made for this run in a temporary folder, and a throw-away login.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/limits.hpp"

extern char** environ;

namespace ombrix::test {

inline std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline int run_command(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

inline bool port_accepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

struct SshdOptions {
    bool password = true;
    bool keyboard_interactive = false;  // through PAM, the only source of prompts on Linux
    std::string wrapper_mode;           // empty: the plain SFTP server; else keep, drop or other
    std::string subsystem_override;     // a whole Subsystem command line, for refusals
};

class SshdServer {
public:
    static constexpr const char* kUser = "ombrixsftp";

    SshdServer() {
        char pattern[] = "/tmp/ombrix-sshd-XXXXXX";
        m_dir = mkdtemp(pattern);
        chmod(m_dir.c_str(), 0755);
        ensure_user();
        m_password = read_text_file("/var/lib/ombrix-sftp-test/password");
        while (!m_password.empty() && (m_password.back() == '\n')) m_password.pop_back();
        keygen("ed25519", m_dir + "/host_key", "");
        keygen("ed25519", m_dir + "/id_ed25519", "");
        keygen("rsa", m_dir + "/id_rsa", "");
        keygen("ed25519", m_dir + "/id_encrypted", m_password);
        write_text_file(m_dir + "/authorized_keys", read_text_file(m_dir + "/id_ed25519.pub") +
                                                         read_text_file(m_dir + "/id_rsa.pub") +
                                                         read_text_file(m_dir + "/id_encrypted.pub"));
        keygen("ed25519", m_dir + "/id_stranger", "");
        m_root = m_dir + "/root";
        std::filesystem::create_directories(m_root);
        auto* pw = getpwnam(kUser);
        if (pw) chown(m_root.c_str(), pw->pw_uid, pw->pw_gid);
    }

    ~SshdServer() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    void start(const SshdOptions& options = {}) {
        stop();
        std::string subsystem = "/usr/lib/openssh/sftp-server";
        if (!options.wrapper_mode.empty()) {
            // The wrapper runs as the login's user: it gets its own copy and a log it may write.
            if (!std::filesystem::exists(m_dir + "/sftp_wrapper")) std::filesystem::copy_file(SFTP_WRAPPER, m_dir + "/sftp_wrapper");
            chmod((m_dir + "/sftp_wrapper").c_str(), 0755);
            write_text_file(request_log(), "");
            chmod(request_log().c_str(), 0666);
            subsystem = m_dir + "/sftp_wrapper " + request_log() + " " + options.wrapper_mode;
        }
        if (!options.subsystem_override.empty()) subsystem = options.subsystem_override;
        std::string config =
            "ListenAddress 127.0.0.1\nHostKey " + m_dir + "/host_key\n" +
            "PidFile " + m_dir + "/sshd.pid\nAuthorizedKeysFile " + m_dir + "/authorized_keys\n" +
            "StrictModes no\nLogLevel DEBUG1\nPermitRootLogin no\nAllowUsers " + kUser + "\n" +
            "PasswordAuthentication " + (options.password ? "yes" : "no") + "\n" +
            "KbdInteractiveAuthentication " + (options.keyboard_interactive ? "yes" : "no") + "\n" +
            "UsePAM " + (options.keyboard_interactive ? "yes" : "no") + "\n" +
            "PubkeyAuthentication yes\nSubsystem sftp " + subsystem + "\n";
        // Another process may take the chosen port before sshd binds it: sshd then ends, and the
        // server starts again on another port. A restart keeps its port when it can.
        for (int attempt = 0; attempt < 8; ++attempt) {
            if (m_port == 0 || attempt > 0) m_port = free_port();
            write_text_file(m_dir + "/sshd_config", "Port " + std::to_string(m_port) + "\n" + config);
            write_text_file(log_file(), "");
            if (launch()) return;
        }
        FAIL() << "sshd could not listen on a port of its own:\n" << read_text_file(log_file());
    }

    void stop() {
        end_sessions();
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

    // A new host key, as after a reinstall of the server.
    void replace_host_key() {
        std::filesystem::remove(m_dir + "/host_key");
        std::filesystem::remove(m_dir + "/host_key.pub");
        keygen("ed25519", m_dir + "/host_key", "");
    }

    // Ends the sessions' sshd processes, as a dropped network would; the listener stays.
    void drop_connections() {
        std::string listener = std::to_string(m_pid);
        run_command({"pkill", "-TERM", "-P", listener});
    }

    // Stops every process below the listener, so the sessions' server falls silent, until the
    // returned guard goes; stop() ends them in any case.
    class Frozen {
    public:
        explicit Frozen(SshdServer& server) : m_server(server) {}
        Frozen(const Frozen&) = delete;
        Frozen& operator=(const Frozen&) = delete;
        ~Frozen() { m_server.thaw_connections(); }

    private:
        SshdServer& m_server;
    };
    [[nodiscard]] std::unique_ptr<Frozen> freeze_connections() {
        for (const auto& process : sessions()) {
            if (kill(process.pid, SIGSTOP) == 0) m_frozen.push_back(process);
        }
        return std::make_unique<Frozen>(*this);
    }
    // Resumes them; they stay known, so that stop() ends them even once the listener no longer
    // parents them.
    void thaw_connections() {
        for (const auto& process : m_frozen) process.signal(SIGCONT);
        for (const auto& process : sessions()) process.signal(SIGCONT);
    }

    uint16_t port() const { return m_port; }
    const std::string& dir() const { return m_dir; }
    const std::string& root() const { return m_root; }
    const std::string& password() const { return m_password; }
    std::string key(const std::string& name) const { return read_text_file(m_dir + "/" + name); }
    std::string log_file() const { return m_dir + "/sshd.log"; }
    std::string log() const { return read_text_file(log_file()); }
    std::string request_log() const { return m_dir + "/requests.log"; }
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::istringstream in(read_text_file(request_log()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    void clear_requests() const { write_text_file(request_log(), ""); }

private:
    // A process known by its id and its start time, so that a reused id is never signalled.
    struct Process {
        pid_t pid = 0;
        unsigned long long started = 0;
        bool signal(int sig) const {
            return start_time(pid) == started && started != 0 && kill(pid, sig) == 0;
        }
    };

    // The parent and start time of a process from /proc/<pid>/stat; zero when it is gone.
    static std::pair<pid_t, unsigned long long> stat_of(pid_t pid) {
        std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) return {0, 0};
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        pid_t parent = 0;
        unsigned long long started = 0;
        for (int i = 3; rest >> field; ++i) {
            if (i == 4) parent = static_cast<pid_t>(std::atoi(field.c_str()));
            if (i == 22) {
                started = std::strtoull(field.c_str(), nullptr, 10);
                break;
            }
        }
        return {parent, started};
    }
    static unsigned long long start_time(pid_t pid) { return stat_of(pid).second; }

    // Every process below the listener.
    std::vector<Process> sessions() const {
        std::vector<Process> found;
        if (m_pid <= 0) return found;
        std::vector<pid_t> parents = {m_pid};
        for (size_t i = 0; i < parents.size() && i < 256; ++i) {
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                pid_t pid = std::atoi(entry.path().filename().c_str());
                if (pid <= 0) continue;
                auto [parent, started] = stat_of(pid);
                if (parent == parents[i] && started != 0) {
                    parents.push_back(pid);
                    found.push_back({pid, started});
                }
            }
        }
        return found;
    }

    // Ends every session process of this server, also those frozen ones that the listener no
    // longer parents; a stopped process is resumed so that it can end.
    void end_sessions() {
        auto processes = sessions();
        processes.insert(processes.end(), m_frozen.begin(), m_frozen.end());
        m_frozen.clear();
        for (const auto& process : processes) {
            process.signal(SIGKILL);
            process.signal(SIGCONT);
        }
        ombrix::testing::eventually([&] {
            bool alive = false;
            for (const auto& process : processes) {
                auto [parent, started] = stat_of(process.pid);
                // A killed process that its parent has not reaped yet is a zombie: state Z.
                alive = alive || (started == process.started && !is_zombie(process.pid));
            }
            return !alive;
        });
    }

    static bool is_zombie(pid_t pid) {
        std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    }

    // Starts sshd on m_port and waits until it listens there; false when it ended without
    // listening (the port was taken).
    bool launch() {
        std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-f", m_dir + "/sshd_config", "-E", log_file()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The server ends with the test process, however that ends.
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execv(argv[0], argv.data());
            _exit(127);
        }
        EXPECT_GT(m_pid, 0);
        if (m_pid <= 0) return false;
        // sshd writes this line only once its own socket is bound: whatever accepts on the port
        // then is this server.
        const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(m_port) + ".";
        for (auto deadline = std::chrono::steady_clock::now() + ombrix::testing::kWorkLimit;
             std::chrono::steady_clock::now() < deadline;) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            if (read_text_file(log_file()).find(listening) != std::string::npos && port_accepts(m_port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ADD_FAILURE() << "sshd did not start listening:\n" << read_text_file(log_file());
        stop();
        return true;  // not a taken port: trying again would not help
    }

    static void ensure_user() {
        if (getpwnam(kUser) && access("/var/lib/ombrix-sftp-test/password", R_OK) == 0) return;
        ASSERT_EQ(run_command({std::string(OMBRIX_TEST_DIR) + "/setup"}), 0);
    }

    static void keygen(const std::string& type, const std::string& file, const std::string& passphrase) {
        std::vector<std::string> args = {"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-f", file, "-C", "test"};
        if (type == "rsa") args.insert(args.end(), {"-b", "2048"});
        ASSERT_EQ(run_command(args), 0);
    }

    std::string m_dir;
    std::string m_root;
    std::string m_password;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
    std::vector<Process> m_frozen;
};

}  // namespace ombrix::test
