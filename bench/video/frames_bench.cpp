// add_video_frame from a 1280 × 720 window, called by its page one frame after the other as the
// dashboard export does (capture, crop, hand-over to the encoder, H.264 into MP4), beside the web
// engine's snapshot of the same web view alone (webkit_web_view_get_snapshot of the visible region, one
// after the other, on the main thread), and the page's calls of a command that answers at once. Rounds
// alternate in one run. The ratio compares both on the same still page; a third figure, outside the
// ratio, has the page draw a new picture before every frame, so that the encoder has changes to encode.
// Then add_video_frame from a window of 1281 × 801, whose frames are scaled to the 1280 × 800 video,
// beside one of 1280 × 800, whose frames are not, in alternate rounds.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/runtime/runtime.hpp"
#include "framework/app.hpp"
#include "framework/native.hpp"
#include "src/app/commands.hpp"
#include "src/video/video_exports.hpp"

namespace {

using namespace ombrix;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFrames = 120, kRounds = 5;

void spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    if (!done()) throw std::runtime_error("timed out");
}

nlohmann::json run_js(framework::Window& window, const std::string& body) {
    std::optional<Result<nlohmann::json>> result;
    window.run_js(body, [&](Result<nlohmann::json> value) { result = std::move(value); });
    spin_until([&] { return result.has_value(); });
    if (!*result) throw std::runtime_error(result->error());
    return **result;
}

struct Chain {
    WebKitWebView* view;
    int left;
    bool failed = false;
};

void next_snapshot(Chain* chain);

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    auto* chain = static_cast<Chain*>(data);
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (!surface) chain->failed = true;
    --chain->left;
    // The next picture is asked for before this one is let go of, so that unmapping it doesn't delay
    // the chain: the engine's own pace, at its best.
    if (chain->left > 0 && !chain->failed) next_snapshot(chain);
    if (surface) cairo_surface_destroy(surface);
}

void next_snapshot(Chain* chain) {
    webkit_web_view_get_snapshot(chain->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 &on_snapshot, chain);
}

double snapshots_alone(framework::Window& window) {
    Chain chain{window.native().view, kFrames};
    auto started = Clock::now();
    next_snapshot(&chain);
    spin_until([&] { return chain.left == 0 || chain.failed; });
    if (chain.failed) throw std::runtime_error("a snapshot failed");
    return kFrames / std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace

int main() {
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    runtime::Runtime runtime;
    app::CommandServices services{.pool = &runtime.blocking_pool(), .io = &runtime.io()};
    framework::AppBuilder builder;
    builder.info({"Video Frames Bench", "1.0.0", "studio.ombrix.videobench"})
        .assets(framework::folder_assets(OMBRIX_BENCH_PAGES))
        .website_data(std::nullopt)
        .command_handler([services](framework::CommandCall call) { return app::command_dispatcher(std::move(call), services); });
    builder.manage<video::VideoExports>();
    auto app = builder.build();
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    runtime.start();
    framework::WindowConfig config;
    config.label = "main";
    config.width = 1280;
    config.height = 720;
    auto window = (*app)->create_window(config);
    if (!window) return 1;
    spin_until([&] { return !(*window)->loading() && run_js(**window, "return !!window.recordFrames;") == true; });
    auto folder = fs::temp_directory_path() / fmt::format("ombrix-frames-bench-{}", ::getpid());
    fs::create_directories(folder);
    double best_frames = 0, best_snapshots = 0, best_moving = 0;
    for (int round = 0; round < kRounds; ++round) {
        double snapshots = snapshots_alone(**window);
        auto path = (folder / "frames.mp4").string();
        double frames = run_js(**window, fmt::format("return await recordFrames({}, {});", nlohmann::json(path).dump(), kFrames))
                            .get<double>();
        fs::remove(path);
        double moving = run_js(**window, fmt::format("return await recordFrames({}, {}, true);",
                                                     nlohmann::json(path).dump(), kFrames))
                            .get<double>();
        fs::remove(path);
        double trips = run_js(**window, fmt::format("return await roundTrips({});", kFrames)).get<double>();
        std::printf("round %d: add_video_frame %.1f fps, snapshot alone %.1f fps, empty command calls %.1f a second, "
                    "add_video_frame on a moving page %.1f fps\n",
                    round + 1, frames, snapshots, trips, moving);
        best_frames = std::max(best_frames, frames);
        best_snapshots = std::max(best_snapshots, snapshots);
        best_moving = std::max(best_moving, moving);
    }
    std::printf("best: add_video_frame %.1f fps, snapshot alone %.1f fps, ratio %.2f (%d frames of 1280x720); "
                "on a moving page %.1f fps\n",
                best_frames, best_snapshots, best_frames / best_snapshots, kFrames, best_moving);
    (*window)->close();

    // The odd window beside the even one.
    auto sized = [&](const char* label, std::uint32_t width, std::uint32_t height) {
        framework::WindowConfig sized_config;
        sized_config.label = label;
        sized_config.width = width;
        sized_config.height = height;
        auto made = (*app)->create_window(sized_config);
        if (!made) throw std::runtime_error(made.error());
        spin_until([&] { return !(*made)->loading() && run_js(**made, "return !!window.recordFrames;") == true; });
        return *made;
    };
    auto even = sized("window-1", 1280, 800), odd = sized("window-2", 1281, 801);
    double best_even = 0, best_odd = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto path = (folder / "sized.mp4").string();
        auto record = [&](framework::Window& w) {
            double fps = run_js(w, fmt::format("return await recordFrames({}, {});", nlohmann::json(path).dump(), kFrames))
                             .get<double>();
            fs::remove(path);
            return fps;
        };
        double a = record(*even), b = record(*odd);
        std::printf("round %d: 1280x800 window %.1f fps, 1281x801 window %.1f fps\n", round + 1, a, b);
        best_even = std::max(best_even, a);
        best_odd = std::max(best_odd, b);
    }
    std::printf("best: 1281x801 window %.1f fps, 1280x800 window %.1f fps, ratio %.2f (%d frames)\n", best_odd,
                best_even, best_odd / best_even, kFrames);
    even->close();
    odd->close();
    fs::remove_all(folder);
    runtime.stop();
    runtime.join();
    return 0;
}
