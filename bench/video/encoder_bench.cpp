// Frames per second of the video encoder at 1920 × 1080 (frames handed over as add_video_frame does: the
// web engine's pictures, 32-bit words with alpha, red, green and blue from the high byte down; the MP4
// file finished), beside the ffmpeg command line encoding the same bytes (BGRA in memory) from a pipe
// with libx264 and the same settings (High profile, the export's preset, bit rate and frame rate). Both
// run alternately in one run; the best of the rounds counts for each.
//
// Then a window of odd size, 1281 × 801, whose frames are scaled to the 1280 × 800 video, beside one of
// 1280 × 800, whose frames are not, alternately in the same run; and the time a frame of 5000 × 2800
// takes, scaled to the 4096 × 2292 video, beside a frame of that size, which is not scaled. The rounds of
// the two windows alternate; best and median of each are printed. `video_encoder_bench sizes` measures
// only these.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/runtime/runtime.hpp"
#include "src/video/video_exports.hpp"

namespace {

using namespace ombrix;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 30;
constexpr int kDistinct = 24, kFrames = 120, kRounds = 3;
// The odd window beside the even one; the large one with fewer frames, which are large.
constexpr int kSizeRounds = 7, kLargeDistinct = 4, kLargeFrames = 12;

// A dashboard-like picture that moves: a gradient background, a moving block and moving lines, opaque
// as a page's picture is.
capture::CapturedPicture make_frame(int n, std::uint32_t width = kWidth, std::uint32_t height = kHeight) {
    std::vector<std::uint8_t> bytes(std::size_t(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = &bytes[std::size_t(y) * width * 4];
        for (std::uint32_t x = 0; x < width; ++x) {
            bool block = x >= std::uint32_t(100 + n * 30) && x < std::uint32_t(500 + n * 30) && y >= 300 && y < 700;
            bool line = (x + y + std::uint32_t(n) * 7) % 97 < 2;
            std::uint32_t r = block ? 220 : line ? 20 : x / 8;
            std::uint32_t g = block ? 60 : line ? 20 : (y / 5) & 0xff;
            std::uint32_t b = block ? 40 : line ? 20 : ((x + y) / 12) & 0xff;
            std::uint32_t word = 0xff000000u | r << 16 | g << 8 | b;
            std::memcpy(row + x * 4, &word, 4);
        }
    }
    return {framework::snapshot_of_bytes(width, height, width * 4, false, std::move(bytes)), {0, 0, width, height}};
}

template <class T>
T run_task(runtime::Runtime& runtime, boost::asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(runtime.io(), std::move(task), [&promise](std::exception_ptr, T value) { promise.set_value(std::move(value)); });
    return future.get();
}

double ours(runtime::Runtime& runtime, const std::vector<capture::CapturedPicture>& frames, const std::string& path,
            int count = kFrames) {
    video::VideoExports exports;
    auto started = Clock::now();
    auto path_answer = run_task(runtime, video::start_video(exports, "main", path, kFps));
    if (!path_answer) throw std::runtime_error(path_answer.error());
    for (int i = 0; i < count; ++i) {
        auto sent = run_task(runtime, video::hand_over_frame(exports, "main", frames[std::size_t(i) % frames.size()]));
        if (!sent) throw std::runtime_error(sent.error());
    }
    auto finished = run_task(runtime, video::stop_video_export(exports, "main", false));
    if (!finished) throw std::runtime_error(finished.error());
    return count / std::chrono::duration<double>(Clock::now() - started).count();
}

std::vector<capture::CapturedPicture> frames_of(std::uint32_t width, std::uint32_t height, int distinct) {
    std::vector<capture::CapturedPicture> frames;
    for (int i = 0; i < distinct; ++i) frames.push_back(make_frame(i, width, height));
    return frames;
}

double command_line(const std::vector<capture::CapturedPicture>& frames, const std::string& path) {
    auto command = fmt::format("ffmpeg -v error -y -f rawvideo -pix_fmt bgr0 -s {}x{} -r {} -i - -c:v libx264 "
                               "-preset superfast -profile:v high -b:v {} -pix_fmt yuv420p -f mp4 '{}'",
                               kWidth, kHeight, kFps, video::video_bit_rate({kWidth, kHeight}, kFps), path);
    auto started = Clock::now();
    FILE* pipe = ::popen(command.c_str(), "w");
    if (!pipe) throw std::runtime_error("ffmpeg didn't start");
    for (int i = 0; i < kFrames; ++i) {
        const auto& picture = frames[i % kDistinct].picture;
        const std::size_t size = std::size_t(picture.stride) * picture.height;
        if (std::fwrite(picture.data, 1, size, pipe) != size) throw std::runtime_error("ffmpeg stopped");
    }
    if (::pclose(pipe) != 0) throw std::runtime_error("ffmpeg failed");
    return kFrames / std::chrono::duration<double>(Clock::now() - started).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The odd window beside the even one, then the large window beside frames already of its video size.
void sizes(runtime::Runtime& runtime, const fs::path& folder) {
    std::vector<double> even_fps, odd_fps;
    {
        auto even = frames_of(1280, 800, kDistinct), odd = frames_of(1281, 801, kDistinct);
        for (int round = 0; round < kSizeRounds; ++round) {
            even_fps.push_back(ours(runtime, even, (folder / "even.mp4").string()));
            odd_fps.push_back(ours(runtime, odd, (folder / "odd.mp4").string()));
            std::printf("round %d: 1280x800 %.1f fps, 1281x801 %.1f fps\n", round + 1, even_fps.back(), odd_fps.back());
            fs::remove(folder / "even.mp4");
            fs::remove(folder / "odd.mp4");
        }
    }
    double best_even = *std::max_element(even_fps.begin(), even_fps.end());
    double best_odd = *std::max_element(odd_fps.begin(), odd_fps.end());
    std::printf("best: 1281x801 %.1f fps, 1280x800 %.1f fps, ratio %.2f; medians %.1f and %.1f fps, ratio %.2f (%d frames)\n",
                best_odd, best_even, best_odd / best_even, median(odd_fps), median(even_fps),
                median(odd_fps) / median(even_fps), kFrames);
    auto size = video::video_size(5000, 2800);
    for (auto [width, height] : {std::pair{5000u, 2800u}, std::pair{size.width, size.height}}) {
        auto large = frames_of(width, height, kLargeDistinct);
        double fps = ours(runtime, large, (folder / "large.mp4").string(), kLargeFrames);
        fs::remove(folder / "large.mp4");
        std::printf("%ux%u (video %ux%u): %.0f ms a frame (%d frames)\n", width, height, size.width, size.height,
                    1000 / fps, kLargeFrames);
    }
}

}  // namespace

// With the argument "sizes", only the odd and large windows are measured.
int main(int argc, char** argv) {
    runtime::Runtime runtime(runtime::Runtime::Options{.workers = 2});
    runtime.start();
    auto folder = fs::temp_directory_path() / fmt::format("ombrix-encoder-bench-{}", ::getpid());
    fs::create_directories(folder);
    if (argc > 1 && std::string_view(argv[1]) == "sizes") {
        sizes(runtime, folder);
        fs::remove_all(folder);
        return 0;
    }
    std::vector<capture::CapturedPicture> frames;
    for (int i = 0; i < kDistinct; ++i) frames.push_back(make_frame(i));
    double best_ours = 0, best_cli = 0;
    for (int round = 0; round < kRounds; ++round) {
        double a = ours(runtime, frames, (folder / "ours.mp4").string());
        double b = command_line(frames, (folder / "cli.mp4").string());
        std::printf("round %d: encoder %.1f fps, ffmpeg command line %.1f fps\n", round + 1, a, b);
        best_ours = std::max(best_ours, a);
        best_cli = std::max(best_cli, b);
        fs::remove(folder / "ours.mp4");
        fs::remove(folder / "cli.mp4");
    }
    fs::remove_all(folder);
    std::printf("best: encoder %.1f fps, ffmpeg command line %.1f fps, ratio %.2f (%d frames of %ux%u)\n", best_ours,
                best_cli, best_ours / best_cli, kFrames, kWidth, kHeight);
    frames.clear();
    fs::create_directories(folder);
    sizes(runtime, folder);
    fs::remove_all(folder);
    return 0;
}
