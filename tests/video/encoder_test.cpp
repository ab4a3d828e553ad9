// The encoder's sizes, bit rate, time stamps and resize against values worked out by hand, the frame
// channel, and real encodes read back with ffprobe.
#include "src/video/encoder.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "src/video/video_exports.hpp"
#include "src/video/yuv.hpp"
#include "tests/video/support.hpp"

namespace ombrix::video {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using video_test::run;
using video_test::solid;

TEST(VideoSize, ScalesDownToTheLimitsAndKeepsSidesEven) {
    struct Case {
        std::uint32_t w, h;
        VideoSize expected;
    };
    const Case cases[] = {
        {1920, 1080, {1920, 1080}}, {5120, 2880, {4096, 2304}}, {4000, 3000, {3546, 2660}},
        {8000, 1000, {4096, 512}},  {1001, 601, {1000, 600}},   {1, 1, {2, 2}},
        {0, 0, {2, 2}},             {3, 0, {2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        auto size = video_size(c.w, c.h);
        EXPECT_EQ(size.width, c.expected.width);
        EXPECT_EQ(size.height, c.expected.height);
    }
}

TEST(VideoBitRate, IsATenthOfABitPerPixelAndFrame) {
    EXPECT_EQ(video_bit_rate({1920, 1080}, 30), 6'220'800u);
    EXPECT_EQ(video_bit_rate({1920, 1080}, 60), 12'441'600u);
    EXPECT_EQ(video_bit_rate({4096, 2304}, 30), 28'311'552u);
    EXPECT_EQ(video_bit_rate({2, 2}, 1), 0u);
    EXPECT_EQ(video_bit_rate({4096, 2304}, 4'294'967'295u), 4'294'967'295u);
}

TEST(FrameTimes, CountHundredsOfNanosecondsAndAddUp) {
    const std::int64_t times30[] = {0, 333333, 666666, 1000000, 1333333};
    const std::int64_t durations30[] = {333333, 333333, 333334, 333333, 333333, 333334};
    for (std::uint64_t n = 0; n < 5; ++n) EXPECT_EQ(frame_time(n, 30), times30[n]) << n;
    for (std::uint64_t n = 0; n < 6; ++n) EXPECT_EQ(frame_duration(n, 30), durations30[n]) << n;
    for (std::uint64_t n = 0; n < 10; ++n) EXPECT_EQ(frame_duration(n, 25), 400000) << n;
    for (std::uint32_t fps : {1u, 7u, 30u, 1000u}) {
        std::int64_t total = 0;
        for (std::uint64_t n = 0; n < 97; ++n) total += frame_duration(n, fps);
        EXPECT_EQ(total, 97 * 10'000'000 / std::int64_t(fps)) << fps;
    }
}

struct Yuv420 {
    std::vector<std::uint8_t> y, u, v;
    Yuv420(std::uint32_t w, std::uint32_t h) : y(std::size_t(w) * h), u(std::size_t(w) * h / 4), v(u.size()) {}
    YuvPlanes planes(std::uint32_t w) { return {y.data(), w, u.data(), w / 2, v.data(), w / 2}; }
};

// The resize rule worked in floating point along one axis: a triangle whose support widens with a
// reduction, its weights divided by their sum.
std::vector<double> triangle(const std::vector<double>& source, std::size_t target) {
    const double ratio = double(source.size()) / double(target), support = std::max(ratio, 1.0);
    std::vector<double> out(target);
    for (std::size_t j = 0; j < target; ++j) {
        const double centre = (double(j) + 0.5) * ratio;
        auto a = std::clamp<long>(long(std::floor(centre - support)), 0, long(source.size()) - 1);
        auto b = std::clamp<long>(long(std::ceil(centre + support)), a + 1, long(source.size()));
        double sum = 0, weighted = 0;
        for (long i = a; i < b; ++i) {
            double w = std::max(0.0, 1.0 - std::fabs((double(i) - (centre - 0.5)) / support));
            sum += w;
            weighted += w * source[std::size_t(i)];
        }
        out[j] = weighted / sum;
    }
    return out;
}

// Frames of another size than the video's are scaled and converted in one pass: solid colours come out
// as the conversion of frames of the video size gives them, whatever the two sizes.
TEST(ScaledFrames, KeepTheColoursOfTheVideoSizeConversion) {
    const std::array<std::uint8_t, 3> colours[] = {{0, 0, 0},   {255, 255, 255}, {255, 0, 0},
                                                   {0, 255, 0}, {0, 0, 255},     {128, 128, 128}};
    struct Sizes {
        std::uint32_t w, h, video_w, video_h;
    };
    const Sizes sizes[] = {{1, 1, 2, 2}, {5, 3, 4, 2}, {321, 241, 320, 240}, {1281, 801, 1280, 800}, {1280, 720, 1920, 1080}};
    FrameConverter converter;
    for (const auto& colour : colours) {
        Yuv420 expected(2, 2);
        image_to_yuv420(solid(2, 2, colour), expected.planes(2));
        for (const auto& size : sizes) {
            SCOPED_TRACE(testing::Message() << testing::PrintToString(colour) << " " << size.w << "x" << size.h);
            Yuv420 out(size.video_w, size.video_h);
            ASSERT_TRUE(converter.convert(solid(size.w, size.h, colour), size.video_w, size.video_h, out.planes(size.video_w)));
            EXPECT_EQ(*std::min_element(out.y.begin(), out.y.end()), expected.y[0]);
            EXPECT_EQ(*std::max_element(out.y.begin(), out.y.end()), expected.y[0]);
            EXPECT_EQ(*std::min_element(out.u.begin(), out.u.end()), expected.u[0]);
            EXPECT_EQ(*std::max_element(out.u.begin(), out.u.end()), expected.u[0]);
            EXPECT_EQ(*std::min_element(out.v.begin(), out.v.end()), expected.v[0]);
            EXPECT_EQ(*std::max_element(out.v.begin(), out.v.end()), expected.v[0]);
        }
    }
}

// The filter is the resize rule's: a grey ramp with sharp steps, along either axis, comes out in luma
// within rounding of the rule worked in floating point, when reducing, when enlarging and one pixel off.
// Three levels cover the scaler's fixed-point weights and the conversion's rounding; a filter of
// another shape (nearest, bicubic, or one that doesn't widen when reducing) misses by 17 to 150.
TEST(ScaledFrames, FollowTheTriangleFilterAlongEachAxis) {
    FrameConverter converter;
    for (auto [length, target] : {std::pair{400u, 200u}, std::pair{321u, 320u}, std::pair{160u, 320u}, std::pair{1281u, 1280u}}) {
        std::vector<double> ramp(length);
        for (std::uint32_t i = 0; i < length; ++i) ramp[i] = double((i * 37 + (i * i) % 91) % 256);
        auto expected = triangle(ramp, target);
        for (bool vertical : {false, true}) {
            SCOPED_TRACE(testing::Message() << length << " to " << target << (vertical ? " vertically" : " across"));
            const std::uint32_t across = 8;
            capture::CapturedImage image{vertical ? across : length, vertical ? length : across, {}};
            for (std::uint32_t y = 0; y < image.height; ++y)
                for (std::uint32_t x = 0; x < image.width; ++x) {
                    auto v = std::uint8_t(ramp[vertical ? y : x]);
                    image.pixels.insert(image.pixels.end(), {v, v, v, 255});
                }
            const std::uint32_t w = vertical ? across : target, h = vertical ? target : across;
            Yuv420 out(w, h);
            ASSERT_TRUE(converter.convert(image, w, h, out.planes(w)));
            int worst = 0;
            for (std::uint32_t j = 0; j < target; ++j) {
                int luma = out.y[vertical ? std::size_t(j) * w + across / 2 : std::size_t(across / 2) * w + j];
                worst = std::max(worst, std::abs(luma - int(std::lround(16 + expected[j] * 219 / 255))));
            }
            EXPECT_LE(worst, 3);
        }
    }
}

TEST(ColourConversion, GivesBt601LimitedRangeWithChromaFromEach2x2Block) {
    // Y' = 16 + (65.481 R + 128.553 G + 24.966 B) / 255, Cb = 128 + (−37.797 R − 74.203 G + 112 B) / 255 and
    // Cr = 128 + (112 R − 93.786 G − 18.214 B) / 255, worked out by hand and rounded to the nearest value.
    struct Case {
        std::array<std::uint8_t, 3> rgb;
        std::array<std::uint8_t, 3> yuv;
    };
    const Case cases[] = {
        {{0, 0, 0}, {16, 128, 128}},   {{255, 255, 255}, {235, 128, 128}}, {{255, 0, 0}, {81, 90, 240}},
        {{0, 255, 0}, {145, 54, 34}},  {{0, 0, 255}, {41, 240, 110}},     {{128, 128, 128}, {126, 128, 128}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.rgb));
        Yuv420 out(4, 2);
        image_to_yuv420(solid(4, 2, c.rgb), out.planes(4));
        EXPECT_EQ(out.y, std::vector<std::uint8_t>(8, c.yuv[0]));
        EXPECT_EQ(out.u, std::vector<std::uint8_t>(2, c.yuv[1]));
        EXPECT_EQ(out.v, std::vector<std::uint8_t>(2, c.yuv[2]));
    }
    // Chroma is the mean of its block: black and white side by side in the left block give grey chroma
    // (128), red in the right block alone gives red's.
    auto image = solid(4, 2, {255, 255, 255});
    for (int i : {0, 4 * 4}) std::fill_n(&image.pixels[i], 3, 0);
    for (int i : {8, 12, 24, 28}) image.pixels[i + 1] = image.pixels[i + 2] = 0;
    Yuv420 out(4, 2);
    image_to_yuv420(image, out.planes(4));
    EXPECT_EQ(out.y, (std::vector<std::uint8_t>{16, 235, 81, 81, 16, 235, 81, 81}));
    EXPECT_EQ(out.u, (std::vector<std::uint8_t>{128, 90}));
    EXPECT_EQ(out.v, (std::vector<std::uint8_t>{128, 240}));
}

TEST(ColourConversion, AnEnginePictureGivesWhatItsCutOutGives) {
    // Premultiplied words with every alpha, read from the middle of a larger picture.
    const std::uint32_t width = 40, height = 60, stride = width * 4 + 16;
    std::vector<std::uint8_t> bytes(std::size_t(stride) * height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t a = (x * 37 + y * 11) % 256, c = a * ((x + y) % 7) / 6;
            std::uint32_t word = a << 24 | c << 16 | (a - c) << 8 | c / 2;
            std::memcpy(&bytes[y * stride + x * 4], &word, 4);
        }
    auto snapshot = framework::snapshot_of_bytes(width, height, stride, false, std::move(bytes));
    // At the video size, and scaled to it (taller than the bands in which the picture is scaled).
    struct Case {
        capture::PixelArea area;
        std::uint32_t video_w, video_h;
    };
    for (const auto& c : {Case{{6, 4, 20, 16}, 20, 16}, Case{{3, 5, 33, 45}, 20, 30}, Case{{1, 0, 39, 60}, 64, 98}}) {
        SCOPED_TRACE(testing::Message() << c.area.width << "x" << c.area.height << " to " << c.video_w << "x" << c.video_h);
        capture::CapturedPicture picture{snapshot, c.area};
        Yuv420 direct(c.video_w, c.video_h), through(c.video_w, c.video_h);
        FrameConverter converter;
        ASSERT_TRUE(converter.convert(picture, c.video_w, c.video_h, direct.planes(c.video_w)));
        ASSERT_TRUE(converter.convert(picture.image(), c.video_w, c.video_h, through.planes(c.video_w)));
        EXPECT_EQ(direct.y, through.y);
        EXPECT_EQ(direct.u, through.u);
        EXPECT_EQ(direct.v, through.v);
    }
}

TEST(FrameChannel, ASendWaitsWhileTwoFramesAreQueuedAndFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = frame_channel(2);
    EXPECT_TRUE(sender.send(solid(1, 1, {1, 0, 0})));
    EXPECT_TRUE(sender.send(solid(1, 1, {2, 0, 0})));
    std::atomic<bool> third{false};
    std::thread late([&, s = sender] () mutable { third = s.send(solid(1, 1, {3, 0, 0})); });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(third.load());
    EXPECT_EQ(receiver.receive()->take_image().pixels[0], 1);
    late.join();
    EXPECT_TRUE(third.load());
    // Closing: the queued frames still come, then the end.
    sender.reset();
    EXPECT_EQ(receiver.receive()->take_image().pixels[0], 2);
    EXPECT_EQ(receiver.receive()->take_image().pixels[0], 3);
    EXPECT_FALSE(receiver.receive());

    auto [other, gone] = frame_channel(2);
    gone.close();
    EXPECT_FALSE(other.send(solid(1, 1, {0, 0, 0})));
}

// The encoder's pause for a frame that came alone must end as soon as another frame comes or the
// export finishes, or a finish would wait out the whole pause (here a minute) for nothing.
TEST(FrameChannel, APauseWhileIdleEndsWithTheNextFrameOrTheClose) {
    for (bool close : {false, true}) {
        auto [sender, receiver] = frame_channel(2);
        auto started = std::chrono::steady_clock::now();
        std::thread producer([&, s = std::move(sender)]() mutable {
            std::this_thread::sleep_for(50ms);
            if (close) s.reset();
            else s.send(solid(1, 1, {7, 0, 0}));
        });
        receiver.pause_while_idle(60s);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "close " << close;
        producer.join();
        if (close) EXPECT_FALSE(receiver.receive());
        else EXPECT_EQ(receiver.receive()->take_image().pixels[0], 7);
    }
}

class RealEncoder : public testing::Test {
protected:
    RealEncoder() {
        std::string pattern = (stdfs::temp_directory_path() / "ombrix-video-test-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
    }
    ~RealEncoder() override { stdfs::remove_all(folder); }
    std::string at(const std::string& name) const { return (folder / name).string(); }
    stdfs::path folder;
    VideoExports exports;
};

TEST_F(RealEncoder, WritesH264HighWithEveryFrameAtTheRateAndTheColours) {
    auto path = at("colours.mp4");
    const std::array<std::array<std::uint8_t, 3>, 3> colours{{{200, 30, 40}, {30, 180, 60}, {40, 50, 220}}};
    auto started = run(start_video(exports, "main", path, 25));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, path);
    const int frames = 12;
    // An odd first frame: the video takes the even size below it and stretches every frame to it.
    for (int i = 0; i < frames; ++i) {
        auto sent = run(hand_over_frame(exports, "main", solid(321, 241, colours[i / 4])));
        ASSERT_TRUE(sent) << sent.error();
    }
    auto finished = run(stop_video_export(exports, "main", false));
    ASSERT_TRUE(finished) << finished.error();

    auto p = video_test::probe(path);
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.profile, "High");
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    EXPECT_EQ(p.frames, frames);
    EXPECT_EQ(p.frame_rate, "25/1");
    auto rgb = video_test::decoded_rgb(path);
    ASSERT_EQ(rgb.size(), std::size_t(320 * 240 * 3 * frames));
    for (int i = 0; i < frames; ++i) {
        const std::uint8_t* centre = &rgb[std::size_t(i) * 320 * 240 * 3 + (120 * 320 + 160) * 3];
        EXPECT_TRUE(video_test::near({centre[0], centre[1], centre[2]}, colours[i / 4]))
            << "frame " << i << ": " << int(centre[0]) << " " << int(centre[1]) << " " << int(centre[2]);
    }
}

// Later frames of other sizes are stretched to the first one's size, and an empty one is black.
TEST_F(RealEncoder, LaterFramesOfOtherSizesAreStretchedAndAnEmptyOneIsBlack) {
    auto path = at("sizes.mp4");
    ASSERT_TRUE(run(start_video(exports, "main", path, 10)));
    const std::array<std::uint8_t, 3> red{200, 30, 40}, green{30, 180, 60}, black{0, 0, 0};
    for (auto frame : {solid(64, 48, red), solid(0, 0, red), solid(31, 97, green), solid(640, 480, red)})
        ASSERT_TRUE(run(hand_over_frame(exports, "main", std::move(frame))));
    ASSERT_TRUE(run(stop_video_export(exports, "main", false)));
    auto p = video_test::probe(path);
    EXPECT_EQ(p.width, 64);
    EXPECT_EQ(p.height, 48);
    auto rgb = video_test::decoded_rgb(path);
    ASSERT_EQ(rgb.size(), std::size_t(64 * 48 * 3 * 4));
    const std::array<std::uint8_t, 3> expected[] = {red, black, green, red};
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* centre = &rgb[std::size_t(i) * 64 * 48 * 3 + (24 * 64 + 32) * 3];
        EXPECT_TRUE(video_test::near({centre[0], centre[1], centre[2]}, expected[i]))
            << "frame " << i << ": " << int(centre[0]) << " " << int(centre[1]) << " " << int(centre[2]);
    }
}

TEST_F(RealEncoder, FinishingWithoutFramesAnswersNoFramesAndLeavesNoFile) {
    auto path = at("empty.mp4");
    ASSERT_TRUE(run(start_video(exports, "main", path, 30)));
    EXPECT_EQ(run(stop_video_export(exports, "main", false)).error(), "The video has no frames");
    EXPECT_FALSE(stdfs::exists(path));
}

TEST_F(RealEncoder, CancelDeletesThePartialFile) {
    auto path = at("cancelled.mp4");
    ASSERT_TRUE(run(start_video(exports, "main", path, 30)));
    ASSERT_TRUE(run(hand_over_frame(exports, "main", solid(64, 64, {1, 2, 3}))));
    for (int i = 0; i < 500 && !stdfs::exists(path); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stdfs::exists(path));
    EXPECT_TRUE(run(stop_video_export(exports, "main", true)));
    EXPECT_FALSE(stdfs::exists(path));
}

}  // namespace
}  // namespace ombrix::video
