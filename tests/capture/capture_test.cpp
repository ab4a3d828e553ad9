// Capture rectangles, the crop, the main thread's reply with its deadline, and PNG files, without a
// display: the web view's side is a fake request.
#include "src/capture/capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/runtime/runtime.hpp"
#include "src/capture/png.hpp"
#include "src/capture/save.hpp"
#include "tests/capture/png_reader.hpp"
#include "tests/support/framework_fakes.hpp"
#include "tests/support/limits.hpp"
#include "tests/support/run_task.hpp"

namespace ombrix::capture {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using test_runtime::run;
using test_runtime::workers;

const auto kWindow = std::make_shared<framework::testing::FakeWindow>("main");

// The bytes of a picture in the engine's layout: premultiplied native words, with padding at the end of
// each row.
std::uint32_t padded_stride(std::uint32_t width) { return width * 4 + 8; }
std::vector<std::uint8_t> solid_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t argb) {
    std::vector<std::uint8_t> bytes(std::size_t(padded_stride(width)) * height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) std::memcpy(&bytes[y * padded_stride(width) + x * 4], &argb, 4);
    return bytes;
}
framework::WebViewSnapshot solid_picture(std::uint32_t width, std::uint32_t height, std::uint32_t argb,
                                         bool opaque = false) {
    return framework::snapshot_of_bytes(width, height, padded_stride(width), opaque, solid_bytes(width, height, argb));
}

// A request that answers at once with the given reply.
CaptureOptions replying(CaptureReply reply) {
    CaptureOptions options;
    options.request = [reply = std::make_shared<CaptureReply>(std::move(reply))](
                          const std::shared_ptr<framework::WindowHandle>&, runtime::ReplySender<CaptureReply> sender) {
        sender.send(*reply);
        return true;
    };
    return options;
}

TEST(CaptureRect, IsReadAsAnObjectOrAnArrayOfFourNumbers) {
    struct Case {
        const char* name;
        nlohmann::json rect;
        std::array<double, 4> expected;
    };
    const Case cases[] = {
        {"object", {{"left", 0.25}, {"top", 0.5}, {"right", 0.75}, {"bottom", 1.0}}, {0.25, 0.5, 0.75, 1}},
        {"integral members", {{"left", 0}, {"top", 0}, {"right", 1}, {"bottom", 1}}, {0, 0, 1, 1}},
        {"other members ignored", {{"left", 0}, {"top", 0}, {"right", 1}, {"bottom", 1}, {"extra", "x"}}, {0, 0, 1, 1}},
        {"array", {0, 0.1, 1, 0.9}, {0, 0.1, 1, 0.9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json payload = {{"rect", c.rect}};
        auto rect = read_capture_rect("save_capture", &payload);
        ASSERT_TRUE(rect) << rect.error();
        EXPECT_EQ((std::array{rect->left, rect->top, rect->right, rect->bottom}), c.expected);
    }
}

TEST(CaptureRect, OtherShapesGiveTheArgumentError) {
    struct Case {
        nlohmann::json payload;
        const char* text;
    };
    const Case cases[] = {
        {nlohmann::json::object(),
         "invalid args `rect` for command `copy_capture`: command copy_capture missing required key rect"},
        {{{"rect", {{"left", 0}, {"top", 0}, {"right", 1}}}},
         "invalid args `rect` for command `copy_capture`: missing field `bottom`"},
        {{{"rect", {0, 0, 1}}},
         "invalid args `rect` for command `copy_capture`: invalid length 3, expected struct CaptureRect with 4 elements"},
        {{{"rect", {0, 0, 1, 1, 1}}},
         "invalid args `rect` for command `copy_capture`: invalid length 5, expected struct CaptureRect with 4 elements"},
        {{{"rect", {{"left", "0"}, {"top", 0}, {"right", 1}, {"bottom", 1}}}},
         "invalid args `rect` for command `copy_capture`: invalid type: string \"0\", expected f64"},
        {{{"rect", "whole"}}, "invalid args `rect` for command `copy_capture`: invalid type: string \"whole\", expected struct CaptureRect"},
        {{{"rect", nullptr}}, "invalid args `rect` for command `copy_capture`: invalid type: null, expected struct CaptureRect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        auto rect = read_capture_rect("copy_capture", &c.payload);
        ASSERT_FALSE(rect);
        EXPECT_EQ(rect.error(), c.text);
    }
}

TEST(CaptureRect, OnlyRectanglesInsideTheWindowPass) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const CaptureRect refused[] = {
        {0.5, 0, 0.5, 1}, {0, 0, 1.0000001, 1}, {0, -0.1, 1, 1}, {0, 0.5, 1, 0.4},
        {nan, 0, 1, 1},   {0, 0, 1, nan},       {-inf, 0, 1, 1}, {0, 0, inf, 1},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(::testing::Message() << r.left << " " << r.top << " " << r.right << " " << r.bottom);
        EXPECT_EQ(check_capture_rect(r).error(), "The capture area is outside the window");
    }
    EXPECT_TRUE(check_capture_rect({0, 0, 1, 1}));
}

TEST(CaptureRect, KeepsTheWholePixelsInside) {
    auto area = pixel_area(1000, 10, {0.1234, 0, 0.5, 1});
    ASSERT_TRUE(area);
    EXPECT_EQ(*area, (PixelArea{124, 0, 376, 10}));
    EXPECT_EQ(*pixel_area(800, 600, {0, 0, 1, 1}), (PixelArea{0, 0, 800, 600}));
    EXPECT_EQ(*pixel_area(800, 600, {0.5, 0.5, 1, 1}), (PixelArea{400, 300, 400, 300}));
    EXPECT_EQ(pixel_area(100, 100, {0.101, 0, 0.109, 1}).error(), "The capture area is too small");
}

TEST(CaptureRect, CutsOutStraightRgbaFromPremultipliedWords) {
    auto bytes = solid_bytes(4, 3, 0x80'40'20'10);  // alpha 128, colours premultiplied
    const std::uint32_t stride = padded_stride(4);
    bytes[stride * 2 + 12 + 0] = 0x33;  // pixel (3, 2): blue 0x33
    std::uint32_t opaque = 0xff'11'22'33;
    std::memcpy(&bytes[stride * 1 + 4], &opaque, 4);
    auto picture = framework::snapshot_of_bytes(4, 3, stride, false, std::move(bytes));
    auto image = cut_out(picture, {1, 1, 3, 2});
    ASSERT_EQ(image.width, 3u);
    ASSERT_EQ(image.height, 2u);
    ASSERT_EQ(image.pixels.size(), 24u);
    // (1, 1): opaque, red 0x11, green 0x22, blue 0x33, not swapped.
    EXPECT_EQ((std::array{image.pixels[0], image.pixels[1], image.pixels[2], image.pixels[3]}),
              (std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0xff}));
    // (2, 1): 0x40 / 0x80 → 0x80, 0x20 → 0x40, 0x10 → 0x20.
    EXPECT_EQ((std::array{image.pixels[4], image.pixels[5], image.pixels[6], image.pixels[7]}),
              (std::array<std::uint8_t, 4>{0x80, 0x40, 0x20, 0x80}));
    // (3, 2) is the last pixel: its blue byte 0x33 unpremultiplied.
    EXPECT_EQ(image.pixels[20 + 2], std::uint8_t((0x33 * 255 + 64) / 128));
}

TEST(CaptureRect, AnOpaquePictureHasFullAlpha) {
    auto picture = solid_picture(2, 2, 0x00'ff'00'00, true);
    auto image = cut_out(picture, {0, 0, 2, 2});
    EXPECT_EQ((std::array{image.pixels[0], image.pixels[1], image.pixels[2], image.pixels[3]}),
              (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    // A picture with alpha whose rows happen to be all opaque.
    auto full = cut_out(solid_picture(3, 2, 0xff'11'22'33), {0, 0, 3, 2});
    for (std::size_t i = 0; i < full.pixels.size(); i += 4)
        EXPECT_EQ((std::array{full.pixels[i], full.pixels[i + 1], full.pixels[i + 2], full.pixels[i + 3]}),
                  (std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0xff}));
}

TEST(CaptureRect, EveryAlphaAndColourComesBackRoundedToTheNearestStraightValue) {
    // Pixel (c, a) holds alpha a and the premultiplied colour c in each channel (c above a included,
    // which clamps to 255); the cut-out is written into a larger buffer that is reused.
    std::vector<std::uint8_t> bytes(256 * 256 * 4);
    for (std::uint32_t a = 0; a < 256; ++a)
        for (std::uint32_t c = 0; c < 256; ++c) {
            std::uint32_t word = a << 24 | c << 16 | (255 - c) << 8 | c;
            std::memcpy(&bytes[(a * 256 + c) * 4], &word, 4);
        }
    auto picture = framework::snapshot_of_bytes(256, 256, 256 * 4, false, std::move(bytes));
    auto image = cut_out(picture, {0, 0, 256, 256}, std::vector<std::uint8_t>(300 * 300 * 4, 7));
    ASSERT_EQ(image.pixels.size(), 256u * 256 * 4);
    auto straight = [](std::uint32_t c, std::uint32_t a) {
        return a == 0 ? 0u : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a);
    };
    int wrong = 0;
    for (std::uint32_t a = 0; a < 256; ++a)
        for (std::uint32_t c = 0; c < 256; ++c) {
            const std::uint8_t* p = &image.pixels[(a * 256 + c) * 4];
            std::array<std::uint32_t, 4> expected{straight(c, a), straight(255 - c, a), straight(c, a), a};
            if ((std::array<std::uint32_t, 4>{p[0], p[1], p[2], p[3]}) != expected && ++wrong <= 5)
                ADD_FAILURE() << "alpha " << a << ", colour " << c;
        }
    EXPECT_EQ(wrong, 0);
}

TEST(WindowCapture, AnswersTheCutOutOfTheReply) {
    auto image = run(capture_window_rect(kWindow, {0.5, 0, 1, 0.5}, replying(solid_picture(8, 6, 0xff'00'00'ff))));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 4u);
    EXPECT_EQ(image->height, 3u);
    EXPECT_EQ((std::array{image->pixels[0], image->pixels[1], image->pixels[2], image->pixels[3]}),
              (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
}

TEST(WindowCapture, EndsWithTheTextOfEachOutcome) {
    // The engine's failure is answered unchanged.
    auto failed = run(capture_window_rect(kWindow, {0, 0, 1, 1}, replying(fail("WebKit capture failed: gone"))));
    EXPECT_EQ(failed.error(), "WebKit capture failed: gone");

    // The request is destroyed without a reply, as when the window is gone.
    CaptureOptions closing;
    closing.request = [](const std::shared_ptr<framework::WindowHandle>&, runtime::ReplySender<CaptureReply>) { return true; };
    EXPECT_EQ(run(capture_window_rect(kWindow, {0, 0, 1, 1}, closing)).error(),
              "The window closed before it finished capturing");

    // The event loop has ended: nothing can be queued.
    CaptureOptions ended;
    ended.request = [](const std::shared_ptr<framework::WindowHandle>&, runtime::ReplySender<CaptureReply>) { return false; };
    EXPECT_EQ(run(capture_window_rect(kWindow, {0, 0, 1, 1}, ended)).error(),
              "runtime error: failed to send message to the webview");

    // A rectangle outside the window is refused before any request.
    std::atomic<int> requests{0};
    CaptureOptions counting = replying(solid_picture(2, 2, 0xffffffff));
    auto inner = counting.request;
    counting.request = [&requests, inner](const auto& w, auto sender) { ++requests; return inner(w, std::move(sender)); };
    EXPECT_EQ(run(capture_window_rect(kWindow, {0, 0, 1.5, 1}, counting)).error(),
              "The capture area is outside the window");
    EXPECT_EQ(requests.load(), 0);
    // Too small is known only after the capture.
    EXPECT_EQ(run(capture_window_rect(kWindow, {0.1, 0.1, 0.2, 0.2}, counting)).error(), "The capture area is too small");
    EXPECT_EQ(requests.load(), 1);
}

TEST(WindowCapture, AReplyAfterTheDeadlineIsDroppedAndTheNextCaptureWorks) {
    // The main thread keeps the sender and replies only when told.
    std::mutex mutex;
    std::optional<runtime::ReplySender<CaptureReply>> held;
    CaptureOptions slow;
    slow.deadline = 200ms;
    slow.request = [&](const std::shared_ptr<framework::WindowHandle>&, runtime::ReplySender<CaptureReply> sender) {
        std::lock_guard lock(mutex);
        held.emplace(std::move(sender));
        return true;
    };
    auto started = std::chrono::steady_clock::now();
    auto late = run(capture_window_rect(kWindow, {0, 0, 1, 1}, slow));
    EXPECT_EQ(late.error(), "The window didn't finish capturing in time");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(held);
        // The waiting side is gone: the late reply is refused on the sending side.
        EXPECT_FALSE(held->send(solid_picture(2, 2, 0xffffffff)));
    }
    auto next = run(capture_window_rect(kWindow, {0, 0, 1, 1}, replying(solid_picture(2, 2, 0xff'12'34'56))));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->pixels[0], 0x12);
}

TEST(WindowCapture, TwoCapturesUnderWayEachGetTheirOwnReply) {
    std::mutex mutex;
    std::vector<runtime::ReplySender<CaptureReply>> held;
    CaptureOptions holding;
    holding.request = [&](const std::shared_ptr<framework::WindowHandle>&, runtime::ReplySender<CaptureReply> sender) {
        std::lock_guard lock(mutex);
        held.push_back(std::move(sender));
        return true;
    };
    auto spawn = [&] {
        auto promise = std::make_shared<std::promise<Result<CapturedImage>>>();
        auto future = promise->get_future();
        boost::asio::co_spawn(workers().io(), capture_window_rect(kWindow, {0, 0, 1, 1}, holding),
                              [promise](std::exception_ptr, Result<CapturedImage> image) { promise->set_value(std::move(image)); });
        return future;
    };
    auto first = spawn();
    auto second = spawn();
    ombrix::testing::eventually([&] {
        std::lock_guard lock(mutex);
        return held.size() == 2;
    });
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(held.size(), 2u);
        held[1].send(solid_picture(1, 1, 0xff'00'00'02));
        held[0].send(solid_picture(1, 1, 0xff'00'00'01));
    }
    auto a = first.get(), b = second.get();
    ASSERT_TRUE(a && b);
    // Each capture got one of the two replies; neither got both or none.
    EXPECT_NE(a->pixels[2], b->pixels[2]);
}

// ---- PNG files ----------------------------------------------------------------------------------------

CapturedImage gradient(std::uint32_t width, std::uint32_t height) {
    CapturedImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            auto* p = &image.pixels[(std::size_t(y) * width + x) * 4];
            p[0] = std::uint8_t(x * 3);
            p[1] = std::uint8_t(y * 5);
            p[2] = std::uint8_t((x * y) & 0xff);
            p[3] = std::uint8_t(255 - x);
        }
    return image;
}

class TempFolder : public ::testing::Test {
protected:
    TempFolder() {
        std::string pattern = (stdfs::temp_directory_path() / "ombrix-capture-test-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
    }
    ~TempFolder() override { stdfs::remove_all(folder); }
    std::string at(const std::string& name) const { return (folder / name).string(); }
    stdfs::path folder;
};

using PngFile = TempFolder;

TEST_F(PngFile, HoldsExactlyTheChunksAndThePixelsUnchanged) {
    for (auto [width, height] : {std::pair{1u, 1u}, std::pair{1u, 3u}, std::pair{3u, 1u}, std::pair{2u, 2u},
                                 std::pair{37u, 21u}, std::pair{300u, 200u}}) {
        SCOPED_TRACE(::testing::Message() << width << "x" << height);
        auto image = gradient(width, height);
        auto path = at("picture.png");
        ASSERT_TRUE(save_png(path, false, image));
        auto bytes = capture_test::file_bytes(path);
        auto chunks = capture_test::chunks_of(bytes);
        ASSERT_FALSE(chunks.empty()) << "signature or CRC wrong";
        EXPECT_EQ(capture_test::chunk_kinds(chunks), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        const auto& ihdr = chunks.front().data;
        ASSERT_EQ(ihdr.size(), 13u);
        EXPECT_EQ(capture_test::be32(&ihdr[0]), width);
        EXPECT_EQ(capture_test::be32(&ihdr[4]), height);
        EXPECT_EQ((std::vector<std::uint8_t>(ihdr.begin() + 8, ihdr.end())), (std::vector<std::uint8_t>{8, 6, 0, 0, 0}));
        // Deflate at the fast setting (FLEVEL 0). The encoder narrows the window named in the header for
        // pictures under 16 KiB, so only larger ones carry exactly 78 01.
        EXPECT_EQ(chunks[1].data[0] & 0x0f, 8);
        EXPECT_EQ(chunks[1].data[1] >> 6, 0);
        if (std::size_t(width) * height * 4 > 16384) {
            EXPECT_EQ(chunks[1].data[0], 0x78);
            EXPECT_EQ(chunks[1].data[1], 0x01);
        }
        // Every row is filtered with Sub, Up, Average or Paeth, never None, tiny pictures included.
        auto rows = capture_test::filtered_rows(chunks, std::size_t(height) * (width * 4 + 1));
        ASSERT_FALSE(rows.empty());
        for (std::uint32_t y = 0; y < height; ++y) {
            auto filter = rows[std::size_t(y) * (width * 4 + 1)];
            EXPECT_TRUE(filter >= 1 && filter <= 4) << "row " << y << " filter " << int(filter);
        }
        auto decoded = capture_test::decode_png(bytes);
        EXPECT_EQ(decoded.width, width);
        EXPECT_EQ(decoded.rgba, image.pixels);
    }
}

TEST_F(PngFile, AGivenPathIsOverwrittenAndAMissingFolderIsNotCreated) {
    auto path = at("old.jpg");
    std::ofstream(path) << std::string(100000, 'x');
    ASSERT_TRUE(save_png(path, false, gradient(2, 2)));
    EXPECT_EQ(capture_test::decode_png(capture_test::file_bytes(path)).width, 2u);

    auto missing = at("missing/picture.png");
    EXPECT_EQ(save_png(missing, false, gradient(2, 2)).error(),
              "Couldn't save " + missing + ": No such file or directory (os error 2)");
    EXPECT_FALSE(stdfs::exists(folder / "missing"));
    EXPECT_EQ(save_png(folder.string(), false, gradient(2, 2)).error(),
              "Couldn't save " + folder.string() + ": Is a directory (os error 21)");
}

TEST_F(PngFile, ADefaultNameIsNeverWrittenOverAnExistingNameOrThroughALink) {
    auto taken = at("ombrix-capture-1.png");
    std::ofstream(taken) << "someone else's";
    EXPECT_EQ(save_png(taken, true, gradient(1, 1)).error(), "Couldn't save " + taken + ": File exists (os error 17)");
    EXPECT_EQ(capture_test::file_bytes(taken).size(), 14u);
    auto link = at("ombrix-capture-2.png");
    stdfs::create_symlink(at("target"), link);
    EXPECT_FALSE(save_png(link, true, gradient(1, 1)));
    EXPECT_FALSE(stdfs::exists(at("target")));
    auto fresh = at("ombrix-capture-3.png");
    ASSERT_TRUE(save_png(fresh, true, gradient(1, 1)));
    EXPECT_EQ(stdfs::status(fresh).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST_F(PngFile, SaveCaptureChecksThePathBeforeCapturingAndNamesDefaultFilesByTheClock) {
    std::atomic<int> requests{0};
    CaptureOptions options = replying(solid_picture(4, 4, 0xff'ff'00'00));
    auto inner = options.request;
    options.request = [&requests, inner](const auto& w, auto sender) { ++requests; return inner(w, std::move(sender)); };
    for (const char* path : {"", "picture.png", "C:picture.png", "\\picture.png", "C:\\x\\picture.png"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(run(save_capture(kWindow, {0, 0, 1, 1}, std::string(path), options)).error(), "The path must be absolute");
    }
    EXPECT_EQ(requests.load(), 0);

    // A capture that fails leaves an existing file alone.
    auto kept = at("kept.png");
    std::ofstream(kept) << "old";
    EXPECT_EQ(run(save_capture(kWindow, {0, 0, 1, 1}, kept, replying(fail("WebKit capture failed: x")))).error(),
              "WebKit capture failed: x");
    EXPECT_EQ(capture_test::file_bytes(kept).size(), 3u);

    setenv("TMPDIR", folder.c_str(), 1);
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    auto saved = run(save_capture(kWindow, {0, 0, 1, 1}, std::nullopt, options));
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    unsetenv("TMPDIR");
    ASSERT_TRUE(saved) << saved.error();
    auto name = stdfs::path(*saved).filename().string();
    ASSERT_TRUE(name.starts_with("ombrix-capture-") && name.ends_with(".png")) << name;
    EXPECT_EQ(stdfs::path(*saved).parent_path(), folder);
    auto ms = std::stoll(name.substr(15, name.size() - 19));
    EXPECT_GE(ms, before.count());
    EXPECT_LE(ms, after.count());
    EXPECT_EQ(capture_test::decode_png(capture_test::file_bytes(*saved)).at(0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
}

TEST(DefaultPath, AClockBefore1970GivesZero) {
    auto path = temporary_output_path("ombrix-capture-", ".png", std::chrono::system_clock::time_point(-5s));
    EXPECT_TRUE(path.ends_with("/ombrix-capture-0.png")) << path;
}

}  // namespace
}  // namespace ombrix::capture
