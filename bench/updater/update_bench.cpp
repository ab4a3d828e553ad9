// The update path on a 256 MiB package, each side three times in the same run, the best run counting:
// - download and verify (download_package: HTTPS GET through the shared HTTP layer, collected in
//   memory, minisign-verified) against `curl` writing the same URL to a file and `minisign -V`
//   checking it;
// - verification of the cached package (read whole, then verify_update_package) against
//   `minisign -V` on the same file.
// Both downloads go through the same loopback TLS relay to the same test server.

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/http/http.hpp"
#include "src/updater/cache.hpp"
#include "src/updater/transfer.hpp"
#include "tests/support/http_server.hpp"
#include "tests/updater/support.hpp"
#include "tests/updater/tls_front.hpp"
#include "bench/support/best_of.hpp"

using namespace ombrix;
namespace fs = std::filesystem;

namespace {

// 268,435,456 bytes, a multiple of 8, so the fill loop in main covers the whole package. The 256
// in the printed lines is written out separately and must change with it.
constexpr std::size_t kSize = 256u << 20;

using ombrix::bench::best_of_three;

// Runs a program without input for at most five minutes and reports success only for a successful
// exit status. On failure it prints the program's error output, or the reason it could not be run,
// because best_of_three says only that a run failed.
bool run(const std::string& program, std::vector<std::string> args) {
    process::Command command{.program = program, .args = std::move(args)};
    command.in = process::Stdio::Null;
    auto ran = process::run_collect(std::move(command), std::chrono::minutes(5));
    if (!ran || !ran->status.success()) std::fprintf(stderr, "%s: %s\n", program.c_str(), ran ? ran->err.c_str() : ran.error().c_str());
    return ran && ran->status.success();
}

}  // namespace

int main() {
    updater_test::TempDir dir;
    std::string package(kSize, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
        auto value = random();
        std::memcpy(package.data() + i, &value, 8);
    }
    updater_test::SigningKey key(dir / "key");
    // The second argument names the same version as update.version below; keep the two in step.
    auto signature = key.sign(package, "timestamp:1\tversion:2026.2.0");
    updater_test::TestCa ca(dir / "ca");
    auto certificate = ca.issue("server", "IP:127.0.0.1");
    // Built once, ahead of the timing, so the server only sends finished bytes. The handler holds
    // it by reference, so it must be declared before the server and outlive it.
    const std::string response = ombrix::testing::HttpServer::response(200, "OK", package);
    ombrix::testing::HttpServer server([&](const ombrix::testing::HttpRequestSeen&, ombrix::testing::HttpServer&, int fd) {
        ombrix::testing::HttpServer::send_all(fd, response);
    });
    updater_test::TlsFront front(certificate.certificate, certificate.key, server.port());

    auto settings = updater_test::test_settings(dir.path(), front.origin(), key.public_key());
    // The test's own CA signed the relay's certificate, so the HTTP layer has to be told of it;
    // curl gets the same file through --cacert. This must be set before the settings are moved
    // into the shared const object.
    settings.extra_ca_file = ca.certificate();
    updater::PendingUpdate update;
    update.version = "2026.2.0";
    update.download_url = front.origin() + "/pkg";
    update.signature = signature;
    update.pubkey = key.public_key();
    update.settings = std::make_shared<const updater::UpdaterSettings>(std::move(settings));

    http::Engine engine;
    boost::asio::io_context io;
    // Without the guard, io.run() could return before the first download is spawned or in the gap
    // between two runs, and future.get() would then wait forever.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    double ours = best_of_three([&] {
        std::function<void(int)> progress = [](int) {};
        auto future = boost::asio::co_spawn(io, updater::download_package(engine, update, std::move(progress)),
                                            boost::asio::use_future);
        // Blocks the main thread while the runner thread drives the coroutine; waiting on the
        // runner thread itself would deadlock.
        auto body = future.get();
        return body && body->size() == kSize;
    });
    // Dropping the guard lets io.run() return once no work is left; join would otherwise never
    // end.
    work.reset();
    runner.join();

    const auto file = dir / "package";
    const auto signature_file = dir / "package.minisig";
    // The signature travels in the update as Base64 text, while minisign reads the decoded file.
    updater_test::write_file(signature_file, base64::decode(signature).value());
    const auto public_key_file = dir / "key/key.pub";
    // Besides being timed, this step leaves the package in `file`, which both verification steps
    // below read, so it has to run first.
    double peer = best_of_three([&] {
        return run("curl", {"-sS", "--fail", "--cacert", ca.certificate().string(), "-o", file.string(), update.download_url}) &&
               run("minisign", {"-V", "-q", "-p", public_key_file.string(), "-m", file.string(), "-x", signature_file.string()});
    });
    std::printf("download and verify 256 MiB: ours %.3f s (%.0f MiB/s), curl + minisign %.3f s (%.0f MiB/s), ratio %.2f\n",
                ours, 256 / ours, peer, 256 / peer, peer / ours);

    // Reading the file is part of the timed step, because minisign has to read it as well.
    double verify_ours = best_of_three([&] {
        auto bytes = updater::read_cache_file(file, 1ull << 30);
        return bytes && updater::verify_update_package(*bytes, update);
    });
    double verify_peer = best_of_three([&] {
        return run("minisign", {"-V", "-q", "-p", public_key_file.string(), "-m", file.string(), "-x", signature_file.string()});
    });
    // Seconds of the peer over ours: 0.6 s against 0.3 s gives 2.00, so above 1 means ours is
    // faster.
    std::printf("verify the cached 256 MiB: ours %.3f s, minisign -V %.3f s, ratio %.2f\n", verify_ours, verify_peer,
                verify_peer / verify_ours);
    return 0;
}
