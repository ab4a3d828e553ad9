// Download and upload of 256 MiB: the storage commands against the system's sftp client, both on the
// same loopback sshd in one run. Each side runs three times, connecting afresh each time; the best
// run counts. Prints throughputs and the ratio ours / peer.

#include "tests/storage_sftp/test_runtime.hpp"
#include "bench/support/best_of.hpp"

#include <cstdio>
#include <filesystem>
#include <random>

using namespace ombrix;
using namespace ombrix::test;
using namespace ombrix::storage_sftp;
namespace fs = std::filesystem;

namespace {

// The printed labels and the 256 MiB in them are fixed text, so a change here needs a change there
// too. A multiple of 8, so the fill loop in main leaves no bytes at zero.
constexpr size_t kSize = 256 * 1024 * 1024;

using ombrix::bench::best_of_three;

// Runs one sftp command from a batch file, in which sftp stops with a non-zero status when a get
// or put fails. /dev/null as configuration and as known-hosts file keeps the user's ssh settings
// out of the measurement, and BatchMode makes a login problem fail instead of waiting for a
// prompt.
bool openssh_sftp(const SshdServer& server, const std::string& command) {
    write_text_file(server.dir() + "/batch", command + "\n");
    return run_command({"sftp", "-q", "-F", "/dev/null", "-b", server.dir() + "/batch", "-P", std::to_string(server.port()),
                        "-i", server.dir() + "/id_ed25519", "-o", "StrictHostKeyChecking=no", "-o",
                        "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                        std::string(SshdServer::kUser) + "@127.0.0.1"}) == 0;
}

}  // namespace

int main() {
    SshdServer server;
    server.start({.password = false});
    std::string data(kSize, '\0');
    // A fixed seed gives the same bytes in every run of the program, and pseudo-random data leaves
    // compression nothing to gain.
    std::mt19937_64 gen(7);
    for (size_t i = 0; i + 8 <= kSize; i += 8) {
        uint64_t v = gen();
        std::memcpy(data.data() + i, &v, 8);
    }
    auto* pw = getpwnam(SshdServer::kUser);
    write_text_file(server.root() + "/big.bin", data);
    // The benchmark process wrote the file, so it is handed to the account that both clients log
    // in as.
    chown((server.root() + "/big.bin").c_str(), pw->pw_uid, pw->pw_gid);
    std::string documents = server.dir() + "/documents";
    std::string cache = server.dir() + "/cache";
    fs::create_directories(documents + "/Ombrix");
    fs::create_directories(cache);
    write_text_file(documents + "/Ombrix/up.bin", data);

    StorageHost host = StorageHost::defaults();
    host.documents_folder = [&]() -> Result<std::string> { return documents; };
    host.cache_folder = [&]() -> Result<std::string> { return cache; };
    auto connection = connection_to(server, std::nullopt, server.key("id_ed25519"));
    std::string known_hosts = server.dir() + "/data/known_hosts.json";

    // SftpServers is built inside the timed step, so each run pays for its own connection, as each
    // start of sftp does.
    double ours_down = best_of_three([&] {
        SftpServers servers(known_hosts);
        return bool(run(sftp_download(servers, host, {connection, "big.bin", cache + "/big.bin", {}})));
    });
    double peer_down = best_of_three([&] { return openssh_sftp(server, "get " + server.root() + "/big.bin " + cache + "/peer.bin"); });
    SftpUploads uploads;
    double ours_up = best_of_three([&] {
        SftpServers servers(known_hosts);
        return bool(run(sftp_upload(servers, uploads, host, {connection, documents + "/Ombrix/up.bin", "up.bin", "id", {}})));
    });
    double peer_up = best_of_three([&] { return openssh_sftp(server, "put " + documents + "/Ombrix/up.bin " + server.root() + "/peer.bin"); });

    // Checks only the copies made by the storage commands, against the bytes in memory; the sftp
    // client's copies are judged by its exit status alone.
    bool same = read_text_file(cache + "/big.bin") == data && read_text_file(server.root() + "/up.bin") == data;
    auto mbps = [](double s) { return kSize / s / (1024 * 1024); };
    // The ratio divides seconds, peer by ours, which equals our throughput over the peer's: 2 s
    // against 3 s prints 128 and 85 MiB/s and 1.50, so above 1 means ours is faster.
    std::printf("download 256 MiB: ours %.0f MiB/s, sftp %.0f MiB/s, ratio %.2f\n", mbps(ours_down), mbps(peer_down), peer_down / ours_down);
    std::printf("upload   256 MiB: ours %.0f MiB/s, sftp %.0f MiB/s, ratio %.2f\n", mbps(ours_up), mbps(peer_up), peer_up / ours_up);
    std::printf("copies intact: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
