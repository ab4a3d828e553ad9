// Time from starting a process to its first window being shown: the program with no log (its `main`
// window starts hidden and the page shows it once it has loaded and taken what waits for it), beside
// a bare toolkit window with a web view that shows itself once its static page has loaded. Both run
// in the same X server and the same run; each iteration starts with fresh per-user folders.
//
// Also the cost of serving the largest file of the embedded page folder, beside copying its bytes.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/process/process.hpp"
#include "context/asset_data.hpp"
#include "context/assets.hpp"

// Last: Xlib defines macros (Status among them) that would clash with the program's own names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::optional<long> window_pid(Display* display, Window window) {
    Atom property = XInternAtom(display, "_NET_WM_PID", True);
    if (property == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::optional<long> pid;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1 && format == 32)
        pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
}

// Starts the command and answers the seconds until a top-level window of its process is mapped, or
// none when that takes longer than a minute.
std::optional<double> seconds_to_shown(Display* display, ombrix::process::Command command) {
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, True);
    auto start = Clock::now();
    auto child = ombrix::process::spawn(command);
    if (!child) return std::nullopt;
    auto deadline = start + std::chrono::seconds(60);
    std::optional<double> seconds;
    int fd = ConnectionNumber(display);
    while (!seconds && Clock::now() < deadline) {
        while (XPending(display) && !seconds) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify) continue;
            if (window_pid(display, event.xmap.window) == child->pid())
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
        if (seconds) break;
        fd_set read;
        FD_ZERO(&read);
        FD_SET(fd, &read);
        timeval wait{0, 50'000};
        select(fd + 1, &read, nullptr, nullptr, &wait);
    }
    child->kill_tree();
    (void)child->wait();
    return seconds;
}

struct Folders {
    Folders() {
        char pattern[] = "/tmp/ombrix-startup-bench-XXXXXX";
        root = mkdtemp(pattern);
    }
    ~Folders() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Fresh per-user folders for one start.
    ombrix::process::Command command(std::string program, int run) const {
        auto base = root / std::to_string(run);
        for (auto name : {"home", "config", "data", "cache", "runtime", "xdg-runtime"}) fs::create_directories(base / name);
        chmod((base / "runtime").c_str(), 0700);
        chmod((base / "xdg-runtime").c_str(), 0700);
        ombrix::process::Command command{.program = std::move(program), .working_folder = base};
        command.environment.set("HOME", base / "home")
            .set("XDG_CONFIG_HOME", base / "config")
            .set("XDG_DATA_HOME", base / "data")
            .set("XDG_CACHE_HOME", base / "cache")
            .set("XDG_RUNTIME_DIR", base / "xdg-runtime")
            .set("OMBRIX_RUNTIME_DIR", base / "runtime")
            .set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
        command.in = ombrix::process::Stdio::Null;
        command.out = ombrix::process::Stdio::Null;
        command.err = ombrix::process::Stdio::Null;
        return command;
    }
    fs::path root;
};

void time_to_shown(benchmark::State& state, const char* program) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return state.SkipWithError("no X display: run under xvfb-run");
    Folders folders;
    int run = 0;
    for (auto _ : state) {
        auto seconds = seconds_to_shown(display, folders.command(program, run++));
        if (!seconds) {
            state.SkipWithError("no window was shown within a minute");
            break;
        }
        state.SetIterationTime(*seconds);
    }
    XCloseDisplay(display);
}

void ProgramMainWindowShown(benchmark::State& state) { time_to_shown(state, OMBRIX_BINARY); }
void ReferenceWebViewWindowShown(benchmark::State& state) { time_to_shown(state, OMBRIX_REFERENCE_WINDOW); }

// The largest file of the page folder the program embeds.
std::string_view largest_page_asset() {
    const auto& data = ombrix::context::web_assets();
    std::string_view key;
    std::uint64_t size = 0;
    for (const auto& entry : data.entries)
        if (entry.size >= size) key = entry.key, size = entry.size;
    return key;
}

void ServeLargestPageAsset(benchmark::State& state) {
    ombrix::context::AssetTable table(ombrix::context::web_assets());
    auto key = largest_page_asset();
    std::size_t size = 0;
    for (auto _ : state) {
        auto asset = table.find_request(key);
        if (!asset) return state.SkipWithError("asset missing");
        size = asset->bytes.size();
        benchmark::DoNotOptimize(asset->bytes.data());
    }
    state.SetLabel(std::string(key));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void CopyLargestPageAsset(benchmark::State& state) {
    ombrix::context::AssetTable table(ombrix::context::web_assets());
    auto source = *table.find(largest_page_asset());
    for (auto _ : state) {
        std::vector<std::uint8_t> copy(source.bytes.size());
        std::memcpy(copy.data(), source.bytes.data(), copy.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.bytes.size()));
}

BENCHMARK(ProgramMainWindowShown)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(ReferenceWebViewWindowShown)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(ServeLargestPageAsset)->Unit(benchmark::kMicrosecond);
BENCHMARK(CopyLargestPageAsset)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
