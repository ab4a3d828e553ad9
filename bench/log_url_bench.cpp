// start_log_url against curl on the same loopback server in one run: a 200 MB plain log against
// `curl -s -o /dev/null`, and an xz log that decodes to 200 MB against `curl -s | xz -dc > /dev/null`.
// The program's side counts the frames in the process (no page), from the command's start to the
// final frame.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "src/log_url/log_url.hpp"
#include "tests/lib/support.hpp"
#include "tests/support/http_server.hpp"

namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Times a 200 MB log on its way through start_log_url and through curl, both fetching from one
// HTTP server in this process that answers from memory. files() makes the plain log and its xz
// form once, and the request path picks which one server() sends. download() runs start_log_url on
// the threads of runtime() and then blocks on a CountingChannel until the final frame, while
// run_shell() waits for a shell command. Both call files() before their timed loop, so that making
// the logs isn't counted.
constexpr std::size_t kLogSize = 200u * 1000 * 1000;

struct Files {
    Bytes plain;
    Bytes xz;
};

const Files& files() {
    static Files made = [] {
        Files f;
        f.plain = ombrix::test_support::log_like_bytes(kLogSize);
        // The mark goes in before the compression, so that the xz form decodes to the same bytes
        // as the plain one.
        std::memcpy(f.plain.data(), "WPILOG", 6);
        f.xz = ombrix::test_support::xz_compress(f.plain, 1);
        return f;
    }();
    return made;
}

ombrix::testing::HttpServer& server() {
    static ombrix::testing::HttpServer instance(
        [](const ombrix::testing::HttpRequestSeen& request, ombrix::testing::HttpServer&, int fd) {
            const Bytes& body = request.target == "/log.wpilogxz" ? files().xz : files().plain;
            ombrix::testing::HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                                          "\r\nConnection: close\r\n\r\n");
            ombrix::testing::HttpServer::send_all(fd, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        },
        ombrix::testing::HttpServer::Connections::Concurrent);
    return instance;
}

// Counts the frames of one download and wakes the waiter at the final one.
class CountingChannel : public ombrix::framework::ChannelSink {
public:
    bool send(std::uint32_t, ombrix::framework::ChannelMessage message) override {
        auto& bytes = std::get<ombrix::framework::Bytes>(message);
        std::lock_guard lock(m_mutex);
        // The first 9 bytes of a frame aren't payload: a frame of 1009 bytes adds 1000. The
        // subtraction is unsigned, so a frame must hold at least 9 bytes.
        m_payload += bytes.size() - 9;
        if (bytes[0] != 0) {
            m_final = bytes[0];
            m_ended.notify_all();
        }
        return true;
    }
    // The final frame's type and the payload bytes, once it came (at most 10 minutes).
    std::pair<int, std::size_t> wait() {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before the first sleep, so a final frame that came before this
        // call isn't missed. After a timeout the type is still -1, which download() reports as a
        // failure.
        m_ended.wait_for(lock, std::chrono::minutes(10), [&] { return m_final >= 0; });
        return {m_final, m_payload};
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ended;
    std::size_t m_payload = 0;
    int m_final = -1;
};

struct Runtime {
    // The guard keeps run() from returning while no work is queued. The members are all built
    // before this body starts the threads.
    Runtime() : guard(asio::make_work_guard(io)) {
        for (int i = 0; i < 2; ++i) workers.emplace_back([this] { io.run(); });
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::vector<std::thread> workers;
    ombrix::http::Engine engine;
    ombrix::log_url::ActiveUrlDownloads downloads;
};

// Never deleted: the workers aren't joined, and destroying a joinable std::thread ends the process
// through std::terminate.
Runtime& runtime() {
    static Runtime* instance = new Runtime;
    return *instance;
}

void download(benchmark::State& state, const std::string& path) {
    files();
    auto& rt = runtime();
    for (auto _ : state) {
        // Each download needs its own channel, as the payload count and the final type are never
        // reset.
        auto channel = std::make_shared<CountingChannel>();
        ombrix::log_url::LogUrlHost host{.engine = &rt.engine, .downloads = &rt.downloads,
                                         .executor = rt.io.get_executor(), .version = "1.0.0"};
        auto started = asio::co_spawn(rt.io,
                                      ombrix::log_url::start_log_url(std::move(host), "main", server().url(path),
                                                                     ombrix::framework::ChannelSender(channel, 1)),
                                      asio::use_future)
                           .get();
        if (!started) {
            state.SkipWithError(started.error().message.c_str());
            return;
        }
        auto [type, size] = channel->wait();
        // The payload must add up to the decoded size on the xz path too, so frames with the
        // compressed bytes would fail here.
        if (type != 1 || size != kLogSize) state.SkipWithError("the download did not deliver the log");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogSize));
}

void run_shell(benchmark::State& state, const std::string& command) {
    files();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogSize));
}

void BM_StartLogUrlPlain(benchmark::State& state) { download(state, "/log.wpilog"); }
void BM_CurlPlain(benchmark::State& state) {
    run_shell(state, fmt::format("curl -s -o /dev/null '{}'", server().url("/log.wpilog")));
}
void BM_StartLogUrlXz(benchmark::State& state) { download(state, "/log.wpilogxz"); }
void BM_CurlXz(benchmark::State& state) {
    run_shell(state, fmt::format("curl -s '{}' | xz -dc > /dev/null", server().url("/log.wpilogxz")));
}

}  // namespace

// Real time, because the work is done on other threads and in child processes, which the CPU time
// of the benchmark's own thread leaves out.
BENCHMARK(BM_StartLogUrlPlain)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPlain)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartLogUrlXz)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlXz)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
