// IPC throughput and latency of the framework on a real web view, each beside its peer in the same
// run: a raw answer (host → page, into an ArrayBuffer) and a raw body (page → host) beside a plain
// custom-scheme answer of the same size and memcpy; a raw answer whose bytes are already in a sealed
// memory file, as a file read gives them, and one handed over as plain bytes; the mean round trip of a small JSON command; the rate of
// host-to-page channel messages. Times of page-side work are measured in the page.
// Each IPC figure comes twice: through the web process extension (/pipe), and from a second
// application whose pages have no extension and take the custom scheme and the loopback side channel
// (/side).

#include <benchmark/benchmark.h>

#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/main_thread.hpp"
#include "framework/answer_buffer.hpp"
#include "framework/app.hpp"
#include "framework/web_extension/memfd.hpp"

using namespace ombrix;
using namespace ombrix::framework;

namespace {

std::shared_ptr<Window> g_window;
// The window of the application without the web process extension.
std::shared_ptr<Window> g_side_window;
// The window a benchmark of that route runs in.
Window& route(int side) { return side ? *g_side_window : *g_window; }

// The answer's bytes, made once per size before a benchmark of the size: every route then pays one
// copy of them (into the plain scheme's asset, into the raw answer) rather than making them afresh.
const Bytes& pattern(std::size_t size) {
    static std::mutex mutex;
    static std::map<std::size_t, Bytes> made;
    std::lock_guard lock(mutex);
    auto& bytes = made[size];
    if (bytes.size() != size) {
        bytes.resize(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i * 31);
    }
    return bytes;
}

Bytes filled(std::size_t size) { return pattern(size); }

// The same bytes already in a sealed memory file, as a command that reads a file answers them.
int pattern_file(std::size_t size) {
    static std::mutex mutex;
    static std::map<std::size_t, int> made;
    std::lock_guard lock(mutex);
    auto& fd = made[size];
    if (fd == 0) fd = memfd::sealed_copy(pattern(size).data(), size, "bench");
    return fd;
}

// Serves the benchmark page, and "/plain/<size>" as a plain custom-scheme answer of that many bytes.
class BenchAssets : public AssetSource {
public:
    std::optional<Asset> get(std::string_view path) override {
        if (path.starts_with("/plain/")) return Asset{filled(std::stoul(std::string(path.substr(7)))), "application/octet-stream"};
        return m_pages->get(path);
    }

private:
    std::shared_ptr<AssetSource> m_pages = folder_assets(OMBRIX_BENCH_PAGES);
};

bool handle(CommandCall call) {
    const auto& name = call.name();
    if (name == "bench_raw") {
        // Made as commands make raw answers: into the buffer the call's transport takes as it is.
        call.answer(raw_answer(call, pattern((*call.json())["size"].get<std::size_t>())));
    } else if (name == "bench_bytes") {
        call.answer_raw(filled((*call.json())["size"].get<std::size_t>()));
    } else if (name == "bench_file") {
        call.answer(Answer::raw_file(UniqueFd(::dup(pattern_file((*call.json())["size"].get<std::size_t>())))));
    } else if (name == "bench_body") {
        call.answer_json(call.bytes() ? call.bytes()->size() : 0);
    } else if (name == "bench_json") {
        call.answer_json({{"ok", true}, {"echo", (*call.json())["n"]}});
    } else if (name == "bench_stream") {
        auto sender = call.channel(*channel_id_of((*call.json())["channel"]));
        int count = (*call.json())["count"].get<int>();
        std::thread([sender, count, call = std::move(call)] {
            for (int i = 0; i < count; ++i) sender.send(nlohmann::json{{"i", i}});
            call.answer_json(nullptr);
        }).detach();
    } else {
        return false;
    }
    return true;
}

// Runs an async function body in the page from the benchmark thread and waits for its result.
nlohmann::json page(const std::string& body, Window* window = nullptr) {
    if (!window) window = g_window.get();
    std::promise<Result<nlohmann::json>> promise;
    auto future = promise.get_future();
    post_to_main([&] { window->run_js(body, [&](Result<nlohmann::json> r) { promise.set_value(std::move(r)); }); });
    auto result = future.get();
    if (!result) {
        std::fprintf(stderr, "page script failed: %s\n", result.error().c_str());
        std::abort();
    }
    return *result;
}

// Runs a page-timed body once per iteration; the body answers {ms, bytes}. One untimed run first, so
// that each route is measured warm: the first call of a kind pays for the page's script being compiled
// and for the first memory either side takes.
void page_timed(benchmark::State& state, const std::string& body, std::size_t bytes, Window* window = nullptr) {
    page(body, window);
    for (auto _ : state) {
        auto result = page(body, window);
        if (result["bytes"] != bytes) {
            state.SkipWithError("the page received the wrong number of bytes");
            return;
        }
        state.SetIterationTime(result["ms"].get<double>() / 1000.0);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * bytes));
}

void raw_answer_to_page(benchmark::State& state, const char* command, int side) {
    auto size = std::size_t(state.range(0));
    pattern(size);
    page_timed(state, std::string("const t = performance.now(); const b = await window.__OMBRIX__.core.invoke('") + command +
                          "', {size: " + std::to_string(size) + "}); return {ms: performance.now() - t, bytes: b.byteLength};",
               size, &route(side));
}

void BM_RawAnswerToPage(benchmark::State& state, int side) { raw_answer_to_page(state, "bench_raw", side); }

// A raw answer handed over as plain bytes, which the transport copies into a memory file.
void BM_BytesAnswerToPage(benchmark::State& state) { raw_answer_to_page(state, "bench_bytes", 0); }

void BM_FileAnswerToPage(benchmark::State& state) {
    auto size = std::size_t(state.range(0));
    pattern_file(size);
    page_timed(state, "const t = performance.now(); const b = await window.__OMBRIX__.core.invoke('bench_file', {size: " +
                          std::to_string(size) + "}); return {ms: performance.now() - t, bytes: b.byteLength};",
               size);
}

void BM_PlainSchemeAnswer(benchmark::State& state) {
    auto size = std::size_t(state.range(0));
    pattern(size);
    page_timed(state, "const t = performance.now(); const b = await (await fetch('ombrix://localhost/plain/" +
                          std::to_string(size) + "')).arrayBuffer(); return {ms: performance.now() - t, bytes: b.byteLength};",
               size);
}

void BM_PlainSchemeParallel(benchmark::State& state) {
    auto size = std::size_t(state.range(0));
    auto parts = state.range(1);
    page_timed(state, "const t = performance.now(); const parts = " + std::to_string(parts) + "; const each = " + std::to_string(size) + " / parts;"
                      "const bufs = await Promise.all(Array.from({length: parts}, async () => (await fetch('ombrix://localhost/plain/' + each + '?' + Math.random())).arrayBuffer()));"
                      "return {ms: performance.now() - t, bytes: bufs.reduce((a, b) => a + b.byteLength, 0)};",
               size);
}

void BM_RawBodyToHost(benchmark::State& state, int side) {
    auto size = std::size_t(state.range(0));
    page("window.body = new Uint8Array(" + std::to_string(size) + "); window.body.fill(7); return true;", &route(side));
    page_timed(state, "const t = performance.now(); const n = await window.__OMBRIX__.core.invoke('bench_body', window.body);"
                      " return {ms: performance.now() - t, bytes: n};",
               size, &route(side));
}

void BM_Memcpy(benchmark::State& state) {
    auto size = std::size_t(state.range(0));
    Bytes from = filled(size), to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * size));
}

// Each iteration is the mean of 200 sequential calls, measured in the page (one call can be shorter
// than the page clock's step).
void BM_SmallJsonRoundTripMean(benchmark::State& state, int side) {
    for (auto _ : state) {
        auto ms = page(R"(
            const t = performance.now();
            for (let n = 0; n < 200; n++) await window.__OMBRIX__.core.invoke('bench_json', {n});
            return (performance.now() - t) / 200;)", &route(side));
        state.SetIterationTime(ms.get<double>() / 1000.0);
    }
}

// From the call until the page's channel has received every message.
void BM_ChannelMessagesToPage(benchmark::State& state) {
    int count = int(state.range(0));
    for (auto _ : state) {
        auto ms = page("const t = performance.now(); let got = 0; let done;"
                       "const all = new Promise((r) => { done = r; });"
                       "const channel = new window.__OMBRIX__.core.Channel(() => { if (++got === " + std::to_string(count) + ") done(); });"
                       "await window.__OMBRIX__.core.invoke('bench_stream', {channel, count: " + std::to_string(count) + "});"
                       "await all; return performance.now() - t;");
        state.SetIterationTime(ms.get<double>() / 1000.0);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * count));
}

constexpr std::int64_t kMiB = 1 << 20;

BENCHMARK_CAPTURE(BM_RawAnswerToPage, pipe, 0)->Arg(64 << 10)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSchemeAnswer)->Arg(64 << 10)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawAnswerToPage, pipe, 0)->Arg(kMiB)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawAnswerToPage, side, 1)->Arg(kMiB)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BytesAnswerToPage)->Arg(kMiB)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileAnswerToPage)->Arg(kMiB)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSchemeAnswer)->Arg(kMiB)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawAnswerToPage, pipe, 0)->Arg(64 * kMiB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawAnswerToPage, side, 1)->Arg(64 * kMiB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BytesAnswerToPage)->Arg(64 * kMiB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileAnswerToPage)->Arg(64 * kMiB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSchemeAnswer)->Arg(64 * kMiB)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSchemeParallel)->Args({64 * kMiB, 8})->Args({64 * kMiB, 16})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawBodyToHost, pipe, 0)->Arg(kMiB)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawBodyToHost, side, 1)->Arg(kMiB)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawBodyToHost, pipe, 0)->Arg(64 * kMiB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawBodyToHost, side, 1)->Arg(64 * kMiB)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SmallJsonRoundTripMean, pipe, 0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SmallJsonRoundTripMean, side, 1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelMessagesToPage)->Arg(20000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// An application of one shown window; `extension`: its pages get the web process extension.
std::unique_ptr<App> build_app(const std::string& label, bool extension) {
    WindowConfig config;
    config.label = label;
    config.visible = true;
    AppBuilder builder;
    builder.assets(std::make_shared<BenchAssets>()).website_data(std::nullopt).command_handler(handle).windows({config});
    if (!extension) builder.web_extensions(std::nullopt);
    auto app = builder.build();
    if (!app) {
        std::fprintf(stderr, "could not build the application: %s\n", app.error().c_str());
        std::exit(1);
    }
    return std::move(*app);
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto app = build_app("main", true);
    g_window = app->find_window("main");
    // Its windows are served by the first application's event loop: both run on the one main loop.
    auto side = build_app("side", false);
    g_side_window = side->find_window("side");
    std::thread runner([&] {
        // Wait for the pages' interfaces before measuring; the first page must have its extension.
        for (auto* window : {g_window.get(), g_side_window.get()})
            while (page("return !!window.__OMBRIX__ && document.readyState === 'complete';", window) != true)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (page("return typeof window.__ombrix_pipe__;") != "object" ||
            page("return typeof window.__ombrix_pipe__;", g_side_window.get()) != "undefined") {
            std::fprintf(stderr, "the web process extension is not where it should be\n");
            std::abort();
        }
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        app->exit(0);
    });
    int code = app->run();
    runner.join();
    g_window.reset();
    g_side_window.reset();
    side.reset();
    return code;
}
