// read_log against `xz -dc > /dev/null` and read_file against `cat > /dev/null`, on the same files in
// one run. The log decodes to 200 MB; its records look like a robot log's: small binary records with
// increasing timestamps and slowly changing values, so that it compresses about as a real log does.
// The same log also comes as `xz -T0` writes it, in several blocks, against `xz -T0 -dc > /dev/null`.
// Last, the host's peak memory while its page reads many logs at once, against the limit it must stay
// under.

#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <map>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <glib.h>

#include "base/runtime/blocking_pool.hpp"
#include "framework/app.hpp"
#include "src/app/commands.hpp"
#include "src/files/files.hpp"

namespace {

// Times the program's file reads beside command-line tools, both by direct calls and from the
// script of a hidden window. fixture() makes the log files on disk and keeps them for later runs,
// so the data must come out the same each time. For the page's reads, page_host() builds one
// application, and run_in_page() turns the page's asynchronous answers into blocking calls by
// pumping the GLib main loop on the benchmark's thread. RatioReporter collects the times and
// memory peaks by benchmark name and prints the comparisons after the last run.
constexpr std::size_t kDecodedSize = 200u * 1000 * 1000;

// Without the variable the folder is relative to the working directory, so a run from elsewhere
// makes its own set of files.
std::filesystem::path data_folder() {
    const char* env = std::getenv("OMBRIX_BENCH_DATA");
    auto folder = std::filesystem::path(env ? env : "bench-data");
    std::filesystem::create_directories(folder);
    return folder;
}

// Uses no outside input: the generator starts at 1, so each call gives the same bytes. Files kept
// from an earlier run therefore match what this would make now, as long as the code here doesn't
// change.
std::vector<std::uint8_t> make_log() {
    std::vector<std::uint8_t> data;
    data.reserve(kDecodedSize);
    const char header[] = "WPILOG\x00\x01";
    data.insert(data.end(), header, header + 8);
    std::uint64_t timestamp = 0;
    std::uint32_t rng = 1;
    double values[16] = {};
    // A record takes 19 bytes, so the 40 bytes of room are never overrun. The loop stops at
    // 199,999,974 bytes, and the resize below fills the last 26 with zeros to reach the exact size
    // that the readers check.
    while (data.size() + 40 <= kDecodedSize) {
        // The product wraps at 32 bits. The top four bits pick one of the 16 values, and other
        // bits give the time step and the change. The first round makes rng 1015568748, which
        // gives entry 3, a timestamp of 20200 and a change of -39/4096.
        rng = rng * 1664525u + 1013904223u;
        std::uint8_t entry = static_cast<std::uint8_t>(rng >> 28);
        timestamp += 20000 + (rng >> 20 & 0xFF);
        values[entry] += static_cast<double>(static_cast<int>(rng >> 8 & 0xFF) - 128) / 4096.0;
        std::uint8_t record[1 + 1 + 1 + 8 + 8];
        record[0] = 0x20;
        record[1] = entry;
        record[2] = 8;
        // The two 8-byte fields start at offsets 3 and 11, where they aren't aligned, so they are
        // copied rather than stored through a pointer.
        std::memcpy(record + 3, &timestamp, 8);
        std::memcpy(record + 11, &values[entry], 8);
        data.insert(data.end(), record, record + sizeof record);
    }
    data.resize(kDecodedSize, 0);
    return data;
}

void write_file(const std::filesystem::path& path, const std::uint8_t* bytes, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    // A failed open leaves the stream in a failed state as well, so this one check covers both the
    // open and the write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The log's first `size` bytes (at most all of it) as xz, preset 2, written as `name` in the data folder once.
std::filesystem::path xz_log(const std::string& name, std::size_t size) {
    auto path = data_folder() / name;
    // An existing file is taken by its name alone, so the name must tell logs of different sizes
    // apart.
    if (std::filesystem::exists(path)) return path;
    auto data = make_log();
    // The min keeps resize from lengthening the log with zeros when a caller asks for more than
    // there is.
    data.resize(std::min(size, data.size()));
    // The bound is the largest size that a one-call encoding can need. Only the out_pos bytes
    // really used are written.
    std::vector<std::uint8_t> out(lzma_stream_buffer_bound(data.size()));
    std::size_t out_pos = 0;
    if (lzma_easy_buffer_encode(2, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(), out.data(), &out_pos,
                                out.size()) != LZMA_OK)
        throw std::runtime_error("xz encoding failed");
    // Written under another name and renamed when complete, so that an interrupted run doesn't
    // leave a partial file that the check above would accept.
    auto part = path;
    part += ".part";
    write_file(part, out.data(), out_pos);
    std::filesystem::rename(part, path);
    return path;
}

struct Fixture {
    std::filesystem::path plain;
    std::filesystem::path xz;
    std::filesystem::path blocks;  // the same log in blocks, written by `xz -T0`
};

const Fixture& fixture() {
    static Fixture f = [] {
        auto folder = data_folder();
        Fixture made{folder / "log-200mb.wpilog", folder / "log-200mb.wpilogxz", folder / "log-200mb-blocks.wpilogxz"};
        if (!std::filesystem::exists(made.plain) || std::filesystem::file_size(made.plain) != kDecodedSize ||
            !std::filesystem::exists(made.xz)) {
            auto data = make_log();
            write_file(made.plain, data.data(), data.size());
            std::vector<std::uint8_t> out(lzma_stream_buffer_bound(data.size()));
            std::size_t out_pos = 0;
            if (lzma_easy_buffer_encode(2, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(), out.data(),
                                        &out_pos, out.size()) != LZMA_OK) {
                throw std::runtime_error("xz encoding failed");
            }
            write_file(made.xz, out.data(), out_pos);
            // The blocks file is made from the plain log, so it goes when that is rewritten, and
            // the step below makes it again.
            std::filesystem::remove(made.blocks);
        }
        if (!std::filesystem::exists(made.blocks)) {
            auto command = fmt::format("xz -T0 -6 -c '{}' > '{}'", made.plain.string(), made.blocks.string());
            if (std::system(command.c_str()) != 0) throw std::runtime_error("xz -T0 failed");
        }
        return made;
    }();
    return f;
}

void run_shell(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
    }
}

void read_log_of(benchmark::State& state, const std::filesystem::path& path) {
    for (auto _ : state) {
        auto bytes = ombrix::files::read_log({path.string()});
        if (!bytes || bytes->size() != kDecodedSize) state.SkipWithError("read_log failed");
        // Keeps the compiler from dropping the result as unused. The result is destroyed inside
        // the loop, so its release is timed too.
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDecodedSize));
}

void BM_ReadLog(benchmark::State& state) { read_log_of(state, fixture().xz); }
void BM_ReadLogBlocks(benchmark::State& state) { read_log_of(state, fixture().blocks); }

void BM_XzDecompressToNull(benchmark::State& state) {
    run_shell(state, fmt::format("xz -dc '{}' > /dev/null", fixture().xz.string()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDecodedSize));
}

void BM_XzThreadsDecompressToNull(benchmark::State& state) {
    run_shell(state, fmt::format("xz -T0 -dc '{}' > /dev/null", fixture().blocks.string()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDecodedSize));
}

void BM_ReadFile(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto bytes = ombrix::files::read_file({f.plain.string()});
        if (!bytes || bytes->size() != kDecodedSize) state.SkipWithError("read_file failed");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDecodedSize));
}

void BM_CatToNull(benchmark::State& state) {
    run_shell(state, fmt::format("cat '{}' > /dev/null", fixture().plain.string()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDecodedSize));
}

// A window of a real application whose page calls read_log; the call ends when the page holds the
// whole answer in an ArrayBuffer.
struct PageHost {
    // services points to this pool and the command handler points to services, so a PageHost must
    // stay at its address while the application lives.
    ombrix::runtime::BlockingPool pool;
    ombrix::app::CommandServices services;
    std::unique_ptr<ombrix::framework::App> app;
    std::shared_ptr<ombrix::framework::Window> window;
};

// Runs the GLib main loop on the calling thread until done() holds, and sleeps 200 microseconds
// when nothing was ready. The deadline is looked at only between rounds, so a slow callback or a
// slow done() can overrun it.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
    }
    return true;
}

// Blocks until the script has answered. An empty optional means that no answer came within the
// limit, while a Result with an error means that the call itself failed; callers must check both
// before they read the JSON.
std::optional<ombrix::Result<nlohmann::json>> run_in_page(ombrix::framework::Window& window, const std::string& body,
                                                         std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::optional<ombrix::Result<nlohmann::json>> result;
    window.run_js(body, [&](ombrix::Result<nlohmann::json> r) { result = std::move(r); });
    pump_until([&] { return result.has_value(); }, limit);
    return result;
}

// Builds the host on the first call and hands out the same one afterwards. A failure is kept too:
// the null pointer stays for the rest of the run, and each page benchmark then skips itself.
PageHost* page_host() {
    static PageHost* host = []() -> PageHost* {
        // The last argument, 0, leaves a value that is already in the environment. It is set
        // before the application is built, so that the web engine can see it from the start.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        auto* made = new PageHost;
        made->services.pool = &made->pool;
        ombrix::framework::AppBuilder builder;
        builder.info({"Read Log Bench", "1.0.0", "studio.ombrix.bench"})
            .assets(ombrix::framework::folder_assets(OMBRIX_PAGES_DIR))
            .command_handler([services = &made->services](ombrix::framework::CommandCall call) {
                return ombrix::app::command_dispatcher(std::move(call), *services);
            });
        auto app = builder.build();
        if (!app) return nullptr;
        made->app = std::move(*app);
        ombrix::framework::WindowConfig config;
        config.visible = false;
        auto window = made->app->create_window(config);
        if (!window) return nullptr;
        made->window = *window;
        // Each round runs the script anew, since a page that is still loading may answer false or
        // not at all. The three tests below stand for an answer, no error, and the value true.
        bool ready = pump_until([&] {
            // The page takes its answers through the web process extension.
            auto r = run_in_page(*made->window, "return document.readyState === 'complete' && !!window.__OMBRIX__ &&"
                                                " typeof window.__ombrix_pipe__ === 'object';");
            return r && *r && **r == true;
        }, std::chrono::seconds(60));
        return ready ? made : nullptr;
    }();
    return host;
}

void read_log_into_page(benchmark::State& state, const std::filesystem::path& path) {
    PageHost* host = page_host();
    if (!host) {
        state.SkipWithError("no display for the page");
        return;
    }
    // dump() quotes and escapes the path, which makes it a valid string literal in the script.
    // Only the length comes back, not the log, and -1 stands for an answer of another type.
    std::string body = "const answer = await window.__OMBRIX__.core.invoke('read_log', {path: " +
                       nlohmann::json(path.string()).dump() +
                       "}); return answer instanceof ArrayBuffer ? answer.byteLength : -1;";
    for (auto _ : state) {
        auto result = run_in_page(*host->window, body);
        if (!result || !*result || **result != kDecodedSize) state.SkipWithError("the page did not get the log");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDecodedSize));
}

void BM_ReadLogIntoPage(benchmark::State& state) { read_log_into_page(state, fixture().xz); }
void BM_ReadLogBlocksIntoPage(benchmark::State& state) { read_log_into_page(state, fixture().blocks); }

// The host's memory while its page reads many logs at once: the peak resident memory of this process,
// which runs the host and the UI side of its web engine, from just before the page's calls until all
// are answered (VmHWM, reset first), beside the limit that the host must stay under.
constexpr std::uint64_t kHostMemoryLimit = 600'000'000;

std::uint64_t peak_memory() {
    std::ifstream status("/proc/self/status");
    // The kernel gives this figure in units of 1024 bytes: "VmHWM: 500000 kB" becomes 512,000,000.
    // substr(6) cuts the label, and stoull skips the blanks and stops at the unit. Without such a
    // line the answer is 0.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Writing 5 sets the peak back to the memory resident now, not to zero, so what the process
// already holds still counts.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// state.range(0) logs of state.range(1) bytes at once.
void BM_ReadLogsAtOnceIntoPage(benchmark::State& state) {
    PageHost* host = page_host();
    if (!host) {
        state.SkipWithError("no display for the page");
        return;
    }
    const auto count = state.range(0);
    const auto size = static_cast<std::size_t>(state.range(1));
    auto path = xz_log(fmt::format("log-{}.wpilogxz", size), size);
    // A failed call becomes its error text instead of rejecting the whole Promise.all. The script
    // answers the number of logs when each size is right, such as 80, and otherwise the first
    // wrong size or error text. The doubled braces are fmt's way to write a single one.
    std::string body = fmt::format(
        "const sizes = await Promise.all(Array.from({{length: {}}}, () => window.__OMBRIX__.core.invoke('read_log',"
        " {{path: {}}}).then((answer) => answer.byteLength, (error) => String(error))));"
        " const wrong = sizes.find((n) => n !== {}); return wrong === undefined ? sizes.length : wrong;",
        count, nlohmann::json(path.string()).dump(), size);
    std::uint64_t peak = 0;
    for (auto _ : state) {
        // The reset must come right before the calls and the reading right after them, or the peak
        // would cover other work. The largest peak of all iterations is kept.
        reset_peak_memory();
        auto result = run_in_page(*host->window, body, std::chrono::seconds(600));
        peak = std::max(peak, peak_memory());
        if (!result || !*result || **result != count) {
            auto text = !result ? std::string("no answer") : !*result ? result->error() : (**result).dump();
            state.SkipWithError(fmt::format("the page did not get every log ({}; host peak {} MB)", text, peak / 1000000).c_str());
        }
    }
    // RatioReporter finds the memory runs by this counter's name. The limit is only shown beside
    // the peak; going over it doesn't fail the benchmark.
    state.counters["host_peak_MB"] = double(peak) / 1e6;
    state.counters["limit_MB"] = double(kHostMemoryLimit) / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
}

// The iteration count and real time become part of a benchmark's name, as in
// "BM_ReadLogIntoPage/iterations:3/real_time". Finalize() looks these names up, so a change here
// must be made there too, or the comparison isn't printed.
BENCHMARK(BM_ReadLogIntoPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_XzDecompressToNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ReadLog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ReadLogBlocksIntoPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_XzThreadsDecompressToNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ReadLogBlocks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CatToNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
// The first case decodes 80 logs of 67,108,864 bytes, over 5 GB in all and far above the limit, so
// it can't pass by holding every log at once. The second has 200 small logs, 20 MB together.
BENCHMARK(BM_ReadLogsAtOnceIntoPage)
    ->Args({80, 64 << 20})
    ->Args({200, 100 * 1000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// Prints the console table and then each command's speed as a share of its peer's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // The time for one iteration, in the unit the benchmark was registered with, here
            // milliseconds despite the map's name. Runs of 3 and of 5 iterations can thus be
            // compared, but both sides of a ratio need the same unit.
            m_seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
            if (auto peak = run.counters.find("host_peak_MB"); peak != run.counters.end())
                m_peaks[run.benchmark_name()] = peak->second.value * 1e6;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Divides the peer's time by ours, so above 1 means faster than the peer: 500 ms against
        // the peer's 400 ms prints 0.80. A pair with one side left out, for example by a filter,
        // prints nothing.
        auto ratio = [&](const char* ours, const char* peer, const char* label) {
            auto a = m_seconds.find(ours), b = m_seconds.find(peer);
            if (a == m_seconds.end() || b == m_seconds.end() || a->second <= 0) return;
            std::printf("%s: %.2f of the peer's speed\n", label, b->second / a->second);
        };
        ratio("BM_ReadLog/iterations:5/real_time", "BM_XzDecompressToNull/iterations:5/real_time",
              "read_log vs xz -dc > /dev/null");
        ratio("BM_ReadLogIntoPage/iterations:3/real_time", "BM_XzDecompressToNull/iterations:5/real_time",
              "read_log into the page's ArrayBuffer vs xz -dc > /dev/null");
        ratio("BM_ReadLogBlocks/iterations:5/real_time", "BM_XzThreadsDecompressToNull/iterations:5/real_time",
              "read_log of a log in blocks vs xz -T0 -dc > /dev/null");
        ratio("BM_ReadLogBlocksIntoPage/iterations:3/real_time",
              "BM_XzThreadsDecompressToNull/iterations:5/real_time",
              "read_log of a log in blocks into the page's ArrayBuffer vs xz -T0 -dc > /dev/null");
        ratio("BM_ReadFile/iterations:10/real_time", "BM_CatToNull/iterations:10/real_time",
              "read_file vs cat > /dev/null");
        for (const auto& [name, peak] : m_peaks)
            std::printf("%s: host peak %.0f MB against the limit of %.0f MB (%.2f of it)\n", name.c_str(), peak / 1e6,
                        double(kHostMemoryLimit) / 1e6, peak / double(kHostMemoryLimit));
    }

private:
    std::map<std::string, double> m_seconds;
    std::map<std::string, double> m_peaks;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Makes the files before any benchmark runs, so that no timing includes it.
    fixture();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
