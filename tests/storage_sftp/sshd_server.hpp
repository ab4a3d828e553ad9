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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
        m_port = free_port();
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
            "Port " + std::to_string(m_port) + "\nListenAddress 127.0.0.1\nHostKey " + m_dir + "/host_key\n" +
            "PidFile " + m_dir + "/sshd.pid\nAuthorizedKeysFile " + m_dir + "/authorized_keys\n" +
            "StrictModes no\nLogLevel DEBUG1\nPermitRootLogin no\nAllowUsers " + kUser + "\n" +
            "PasswordAuthentication " + (options.password ? "yes" : "no") + "\n" +
            "KbdInteractiveAuthentication " + (options.keyboard_interactive ? "yes" : "no") + "\n" +
            "UsePAM " + (options.keyboard_interactive ? "yes" : "no") + "\n" +
            "PubkeyAuthentication yes\nSubsystem sftp " + subsystem + "\n";
        write_text_file(m_dir + "/sshd_config", config);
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
        ASSERT_GT(m_pid, 0);
        for (int i = 0; i < 200 && !port_accepts(m_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_TRUE(port_accepts(m_port)) << read_text_file(log_file());
    }

    void stop() {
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

    // Stops (or resumes) every process below the listener, so the sessions' server falls silent.
    void freeze_connections() { signal_sessions(SIGSTOP); }
    void thaw_connections() { signal_sessions(SIGCONT); }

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
    void signal_sessions(int sig) {
        std::vector<pid_t> parents = {m_pid};
        for (size_t i = 0; i < parents.size() && i < 64; ++i) {
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                pid_t pid = std::atoi(entry.path().filename().c_str());
                if (pid <= 0) continue;
                std::string stat = read_text_file(entry.path().string() + "/stat");
                auto close = stat.rfind(')');
                if (close == std::string::npos) continue;
                std::istringstream rest(stat.substr(close + 2));
                char state;
                pid_t parent = 0;
                rest >> state >> parent;
                if (parent == parents[i]) {
                    parents.push_back(pid);
                    kill(pid, sig);
                }
            }
        }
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
};

}  // namespace ombrix::test
