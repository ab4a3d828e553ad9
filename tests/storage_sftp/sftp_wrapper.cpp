// Stands between sshd and the system's SFTP server for the tests: logs every request (its type name
// and first path) to a file, one line each, and can rewrite the posix-rename entry of the server's
// version reply.
//
//   sftp_wrapper <log file> keep|drop|other
//
// "drop" removes the posix-rename extension from the list, "other" announces it with the data "2".

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

uint32_t get_u32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
           uint32_t(uint8_t(s[at + 3]));
}

void put_u32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char((v >> shift) & 0xFF));
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        auto n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

const char* type_name(uint8_t t) {
    switch (t) {
        case 1: return "INIT";
        case 3: return "OPEN";
        case 4: return "CLOSE";
        case 5: return "READ";
        case 6: return "WRITE";
        case 7: return "LSTAT";
        case 8: return "FSTAT";
        case 11: return "OPENDIR";
        case 12: return "READDIR";
        case 13: return "REMOVE";
        case 14: return "MKDIR";
        case 15: return "RMDIR";
        case 16: return "REALPATH";
        case 17: return "STAT";
        case 18: return "RENAME";
        case 200: return "EXTENDED";
        default: return "OTHER";
    }
}

// Path-bearing requests log their first string; handle-bearing ones only their type.
bool logs_path(uint8_t t) { return t == 3 || t == 7 || t == 11 || t == 13 || t == 14 || t == 15 || t == 17 || t == 18 || t == 200; }

std::string rewrite_version(const std::string& packet, const std::string& mode) {
    // packet: length, type 2, version, then name/data pairs.
    std::string body;
    body.push_back(packet[4]);
    body.append(packet, 5, 4);
    size_t at = 9;
    while (at + 4 <= packet.size()) {
        uint32_t nlen = get_u32(packet, at);
        std::string name = packet.substr(at + 4, nlen);
        at += 4 + nlen;
        uint32_t dlen = get_u32(packet, at);
        std::string data = packet.substr(at + 4, dlen);
        at += 4 + dlen;
        if (name == "posix-rename@openssh.com") {
            if (mode == "drop") continue;
            if (mode == "other") data = "2";
        }
        put_u32(body, uint32_t(name.size()));
        body += name;
        put_u32(body, uint32_t(data.size()));
        body += data;
    }
    std::string out;
    put_u32(out, uint32_t(body.size()));
    return out + body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    FILE* log = std::fopen(argv[1], "a");
    if (!log) return 2;
    std::string mode = argv[2];
    int to_server[2], from_server[2];
    if (pipe(to_server) != 0 || pipe(from_server) != 0) return 2;
    pid_t child = fork();
    if (child == 0) {
        dup2(to_server[0], 0);
        dup2(from_server[1], 1);
        close(to_server[1]);
        close(from_server[0]);
        execl("/usr/lib/openssh/sftp-server", "sftp-server", nullptr);
        _exit(127);
    }
    close(to_server[0]);
    close(from_server[1]);
    signal(SIGPIPE, SIG_IGN);

    std::string up, down;
    bool version_seen = false;
    char buffer[65536];
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {from_server[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) break;
        if (fds[0].revents) {
            auto n = read(0, buffer, sizeof buffer);
            if (n <= 0) break;
            up.append(buffer, size_t(n));
            while (up.size() >= 4 && up.size() >= 4 + size_t(get_u32(up, 0))) {
                uint32_t len = get_u32(up, 0);
                uint8_t type = uint8_t(up[4]);
                std::string line = type_name(type);
                if (logs_path(type) && len >= 9 + 4) {
                    uint32_t slen = get_u32(up, 9);
                    if (13 + size_t(slen) <= 4 + size_t(len)) line += " " + up.substr(13, slen);
                    if (type == 200 && 13 + size_t(slen) + 4 <= 4 + size_t(len)) {
                        size_t at = 13 + slen;
                        uint32_t plen = get_u32(up, at);
                        line += " " + up.substr(at + 4, plen);
                    }
                }
                std::fprintf(log, "%s\n", line.c_str());
                std::fflush(log);
                if (!write_all(to_server[1], up.substr(0, 4 + len))) return 1;
                up.erase(0, 4 + len);
            }
        }
        if (fds[1].revents) {
            auto n = read(from_server[0], buffer, sizeof buffer);
            if (n <= 0) break;
            down.append(buffer, size_t(n));
            if (!version_seen) {
                if (down.size() < 4 || down.size() < 4 + size_t(get_u32(down, 0))) continue;
                uint32_t len = get_u32(down, 0);
                std::string rewritten = rewrite_version(down.substr(0, 4 + len), mode);
                down.erase(0, 4 + len);
                version_seen = true;
                if (!write_all(1, rewritten)) return 1;
            }
            if (!write_all(1, down)) return 1;
            down.clear();
        }
    }
    close(to_server[1]);
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
}
