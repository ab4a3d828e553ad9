// The capture and video commands through a real web view under Xvfb: a page of four solid quarters of
// exact CSS size, called the way the web interface calls them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "framework/app.hpp"
#include "src/app/commands.hpp"
#include "src/video/video_exports.hpp"
#include "tests/capture/png_reader.hpp"
#include "tests/support/framework_fakes.hpp"
#include "tests/support/gui_test.hpp"
#include "tests/support/special_files.hpp"
#include "tests/video/support.hpp"

namespace {

using namespace ombrix;
using framework::App;
using framework::Window;
using gui_test::js;
using gui_test::wait_until;
using nlohmann::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using Rgba = std::array<std::uint8_t, 4>;
constexpr Rgba kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255}, kGreen{0, 255, 0, 255}, kYellow{255, 255, 0, 255};

// One runtime serves every test in the process. The FIFO test depends on the worker count staying
// below the four saves it starts together.
runtime::Runtime& workers() {
    static runtime::Runtime instance(runtime::Runtime::Options{.workers = 3});
    return instance;
}

// The folder is made on the first call and shared by all tests, so each test needs file names of
// its own. mkdtemp writes the final name over the X's, which is why the pattern is a mutable
// string.
const stdfs::path& folder() {
    static const stdfs::path path = [] {
        std::string pattern = (stdfs::temp_directory_path() / "ombrix-capture-window-XXXXXX").string();
        return stdfs::path(::mkdtemp(pattern.data()));
    }();
    return path;
}

std::string at(const std::string& name) { return (folder() / name).string(); }

// The test's folder goes with the process.
class RemoveFolder : public ::testing::Environment {
public:
    void TearDown() override { stdfs::remove_all(folder()); }
};
// GoogleTest takes ownership of the environment and deletes it. The variable exists so that the
// registration runs during static initialisation, before the tests start.
const auto* const kRemoveFolder = ::testing::AddGlobalTestEnvironment(new RemoveFolder);

// Built on first use and then shared by all tests. workers() is first called inside this
// initialiser, so the runtime is constructed before the App and destroyed after it, and the
// pointers the handlers hold stay valid to the end.
App& app() {
    static std::unique_ptr<App> instance = [] {
        // The last argument, 0, keeps a value already set in the environment. The variable has to
        // be in place before a web view starts.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        app::CommandServices services{.pool = &workers().blocking_pool(), .io = &workers().io()};
        framework::AppBuilder builder;
        builder.info({"Capture Test", "1.0.0", "studio.ombrix.capturetest"})
            .assets(framework::folder_assets(OMBRIX_TEST_DIR "/pages"))
            .website_data(std::nullopt)
            .command_handler([services](framework::CommandCall call) { return app::command_dispatcher(std::move(call), services); })
            .on_window_event([](Window& window, const framework::WindowEvent& event) {
                // Exports are kept by window label, so the destroyed window's label picks the ones
                // to clean up. ClosingAWindowDeletesItsPartialVideo depends on this handler.
                if (event.kind != framework::WindowEvent::Kind::Destroyed) return;
                auto* exports = window.app().states().find<video::VideoExports>();
                video::clean_window_video_exports(&workers().io(), *exports, window.label());
            });
        // The window event handler dereferences the VideoExports it finds without a check, so the
        // state has to be registered here, before a window can exist.
        builder.manage<video::VideoExports>();
        auto built = builder.build();
        if (!built) {
            ADD_FAILURE() << built.error();
            std::abort();
        }
        workers().start();
        return std::move(*built);
    }();
    return *instance;
}

// Returns null after recording the failure, so each test asserts on the result before using it.
// The 800 by 600 size is what the pixel positions in the tests are worked out from: the quarters
// meet at column 400 and row 300.
std::shared_ptr<Window> open_window(const std::string& label) {
    framework::WindowConfig config;
    config.label = label;
    config.width = 800;
    config.height = 600;
    config.visible = true;
    auto window = app().create_window(config);
    if (!window) {
        ADD_FAILURE() << window.error();
        return nullptr;
    }
    EXPECT_TRUE(gui_test::wait_for_page(**window));
    // The first frame of the page is drawn.
    js(**window, "await paint(null); return true;");
    return *window;
}

// Calls a command from the window's page; {"ok": answer} or {"error": text}.
json call(Window& window, const std::string& name, const json& args) {
    // Both the name and the arguments are dumped as JSON, which makes them valid script literals
    // with quotes and backslashes in paths escaped.
    return js(window, "return await call(" + json(name).dump() + ", " + args.dump() + ");", std::chrono::seconds(30));
}

// A success gives a fixed text instead of an exception, so an unexpected success shows up as a
// plain mismatch in the comparison.
std::string error_of(const json& answer) { return answer.contains("error") ? answer["error"].get<std::string>() : "(no error)"; }

capture_test::Picture saved_picture(const std::string& path) { return capture_test::decode_png(capture_test::file_bytes(path)); }

TEST(CaptureWindow, SavesTheWholeWindowAndAQuarterWithTheirExactColoursAndSizes) {
    auto window = open_window("main");
    ASSERT_TRUE(window);
    auto whole = at("whole.png");
    auto answer = call(*window, "save_capture", {{"rect", {0, 0, 1, 1}}, {"path", whole}});
    ASSERT_EQ(answer, json({{"ok", whole}}));
    auto bytes = capture_test::file_bytes(whole);
    // Runs of IDAT count once, so the encoder may split the pixel data freely, but an extra chunk
    // of another type fails the test.
    EXPECT_EQ(capture_test::chunk_kinds(capture_test::chunks_of(bytes)), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    auto picture = capture_test::decode_png(bytes);
    ASSERT_EQ(picture.width, 800u);
    ASSERT_EQ(picture.height, 600u);
    // The points sit at the corners and on both sides of the seams, columns 399 and 400 and rows
    // 299 and 300, so a shift or a scaling by even one pixel changes a colour.
    EXPECT_EQ(picture.at(0, 0), kRed);
    EXPECT_EQ(picture.at(399, 299), kRed);
    EXPECT_EQ(picture.at(400, 0), kBlue);
    EXPECT_EQ(picture.at(799, 299), kBlue);
    EXPECT_EQ(picture.at(0, 300), kGreen);
    EXPECT_EQ(picture.at(799, 599), kYellow);

    auto quarter = at("quarter.png");
    // The area is given here as an object with named edges, elsewhere as an array in the order
    // left, top, right, bottom; the command takes both. Half to the full width of 800 gives 400
    // columns, and the top half of 600 gives 300 rows.
    answer = call(*window, "save_capture", {{"rect", {{"left", 0.5}, {"top", 0}, {"right", 1}, {"bottom", 0.5}}}, {"path", quarter}});
    ASSERT_EQ(answer, json({{"ok", quarter}}));
    picture = saved_picture(quarter);
    ASSERT_EQ(picture.width, 400u);
    ASSERT_EQ(picture.height, 300u);
    // Gathered into one flag, so that a wrong picture reports one failure and not up to 120000.
    bool all_blue = true;
    for (std::uint32_t y = 0; y < 300; ++y)
        for (std::uint32_t x = 0; x < 400; ++x) all_blue = all_blue && picture.at(x, y) == kBlue;
    EXPECT_TRUE(all_blue);
}

TEST(CaptureWindow, AnswersThePathAndAreaFaultsWithTheirTexts) {
    auto window = open_window("main");
    ASSERT_TRUE(window);
    EXPECT_EQ(error_of(call(*window, "save_capture", {{"rect", {0, 0, 1, 1}}, {"path", "relative.png"}})),
              "The path must be absolute");
    // The parent folder doesn't exist, and the command is expected to report that rather than
    // create it.
    auto missing = at("missing/picture.png");
    EXPECT_EQ(error_of(call(*window, "save_capture", {{"rect", {0, 0, 1, 1}}, {"path", missing}})),
              "Couldn't save " + missing + ": No such file or directory (os error 2)");
    // Edges are fractions of the window, so a right edge of 1.5 lies beyond it.
    EXPECT_EQ(error_of(call(*window, "save_capture", {{"rect", {0, 0, 1.5, 1}}, {"path", at("x.png")}})),
              "The capture area is outside the window");
    // A width of 0.0001 is 0.08 of a pixel in 800 columns, and the height is 0.06 of one in 600
    // rows.
    EXPECT_EQ(error_of(call(*window, "copy_capture", {{"rect", {0.1, 0.1, 0.1001, 0.1001}}})),
              "The capture area is too small");
    EXPECT_EQ(error_of(call(*window, "copy_capture", {{"rect", {0, 0, 1}}})),
              "invalid args `rect` for command `copy_capture`: invalid length 3, expected struct CaptureRect with 4 elements");
    // The path was valid in the call with the bad area, so this shows that a refused area leaves
    // no file behind.
    EXPECT_FALSE(stdfs::exists(at("x.png")));
}

TEST(CaptureWindow, ACopiedCaptureReachesAnotherProgramAsPngWithItsColours) {
    auto window = open_window("main");
    ASSERT_TRUE(window);
    // The top-left quarter (red) and a strip of the top-right one (blue): a swap of red and blue shows.
    auto answer = call(*window, "copy_capture", {{"rect", {0.25, 0, 0.75, 0.5}}});
    ASSERT_EQ(answer, json({{"ok", nullptr}}));
    auto copied = at("copied.png");
    // Written by the probe thread and polled by this one, hence atomic; -1 stands until the other
    // program has ended.
    std::atomic<int> status{-1};
    std::thread probe([&] { status = std::system((std::string(OMBRIX_CLIPBOARD_PROBE) + " '" + copied + "'").c_str()); });
    // This program must keep serving the clipboard while the other one reads it.
    EXPECT_TRUE(wait_until([&] { return status.load() != -1; }, std::chrono::seconds(30)));
    // Joined before the next assertion, because a failed ASSERT returns from the test and
    // destroying a joinable thread ends the process.
    probe.join();
    ASSERT_EQ(status.load(), 0);
    auto picture = saved_picture(copied);
    // From 0.25 to 0.75 of 800 is columns 200 to 600, so the window's seam at 400 falls at column
    // 200 of the picture.
    ASSERT_EQ(picture.width, 400u);
    ASSERT_EQ(picture.height, 300u);
    EXPECT_EQ(picture.at(0, 0), kRed);
    EXPECT_EQ(picture.at(199, 299), kRed);
    EXPECT_EQ(picture.at(200, 0), kBlue);
    EXPECT_EQ(picture.at(399, 299), kBlue);
}

TEST(CaptureWindow, RecordsAVideoOfThePageWhileItChangesColour) {
    auto window = open_window("main");
    ASSERT_TRUE(window);
    auto path = at("recorded.mp4");
    ASSERT_EQ(call(*window, "start_video", {{"path", path}, {"fps", 10}}), json({{"ok", path}}));
    const std::vector<std::string> colours{"rgb(200, 40, 40)", "rgb(40, 200, 40)", "rgb(40, 40, 200)", "rgb(230, 230, 230)"};
    const std::vector<std::array<std::uint8_t, 3>> expected{{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {230, 230, 230}};
    // Four colours with three frames each make 12 frames.
    const int per_colour = 3;
    for (std::size_t c = 0; c < colours.size(); ++c) {
        // The script returns after the promise from paint resolves, so the frames of a colour are
        // asked for after the page was told to change.
        ASSERT_EQ(js(*window, "await paint(" + json(colours[c]).dump() + "); return true;"), json(true));
        for (int i = 0; i < per_colour; ++i)
            ASSERT_EQ(call(*window, "add_video_frame", {{"rect", {0, 0, 1, 1}}}), json({{"ok", nullptr}}));
    }
    ASSERT_EQ(call(*window, "finish_video", json::object()), json({{"ok", nullptr}}));

    const int frames = int(colours.size()) * per_colour;
    auto p = video_test::probe(path);
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.profile, "High");
    EXPECT_EQ(p.width, 800);
    EXPECT_EQ(p.height, 600);
    EXPECT_EQ(p.frames, frames);
    EXPECT_EQ(p.frame_rate, "10/1");
    auto rgb = video_test::decoded_rgb(path);
    // The decoded frames lie end to end at three bytes a pixel. The exact size is asserted because
    // the loop below indexes without checks.
    ASSERT_EQ(rgb.size(), std::size_t(800) * 600 * 3 * frames);
    for (int i = 0; i < frames; ++i) {
        // The middle pixel is row 300, column 400, which is pixel 240400 of its frame. For frame 1
        // the offset is 1440000 + 721200 = 2161200.
        const std::uint8_t* centre = &rgb[std::size_t(i) * 800 * 600 * 3 + (300 * 800 + 400) * 3];
        // Compared with a tolerance, since the video encoding is lossy. The division maps frames 0
        // to 2 to the first colour, 3 to 5 to the second and so on.
        EXPECT_TRUE(video_test::near({centre[0], centre[1], centre[2]}, expected[i / per_colour]))
            << "frame " << i << ": " << int(centre[0]) << " " << int(centre[1]) << " " << int(centre[2]);
    }
}

TEST(CaptureWindow, AVideoWithoutFramesOrCancelledLeavesNoFile) {
    auto window = open_window("main");
    ASSERT_TRUE(window);
    auto empty = at("empty.mp4");
    ASSERT_EQ(call(*window, "start_video", {{"path", empty}, {"fps", 30}}), json({{"ok", empty}}));
    EXPECT_EQ(error_of(call(*window, "finish_video", json::object())), "The video has no frames");
    EXPECT_FALSE(stdfs::exists(empty));
    // The failed finish also ended the export, so the window has no video to add a frame to.
    EXPECT_EQ(error_of(call(*window, "add_video_frame", {{"rect", {0, 0, 1, 1}}})), "No video is being saved");

    auto cancelled = at("cancelled.mp4");
    ASSERT_EQ(call(*window, "start_video", {{"path", cancelled}, {"fps", 30}}), json({{"ok", cancelled}}));
    ASSERT_EQ(call(*window, "add_video_frame", {{"rect", {0, 0, 1, 1}}}), json({{"ok", nullptr}}));
    // Waits for the partial file to appear first; otherwise its absence after the cancel would
    // prove nothing.
    ASSERT_TRUE(wait_until([&] { return stdfs::exists(cancelled); }));
    EXPECT_EQ(call(*window, "cancel_video", json::object()), json({{"ok", nullptr}}));
    EXPECT_FALSE(stdfs::exists(cancelled));
    // The frame rate is 0 here as well, and the path's error is the one expected back.
    EXPECT_EQ(error_of(call(*window, "start_video", {{"path", "video.mp4"}, {"fps", 0}})), "The path must be absolute");
}

TEST(CaptureWindow, ClosingAWindowDeletesItsPartialVideo) {
    auto window = open_window("window-2");
    ASSERT_TRUE(window);
    auto path = at("closed.mp4");
    ASSERT_EQ(call(*window, "start_video", {{"path", path}, {"fps", 30}}), json({{"ok", path}}));
    ASSERT_EQ(call(*window, "add_video_frame", {{"rect", {0, 0, 1, 1}}}), json({{"ok", nullptr}}));
    // The file must be there before the window closes, or the wait for its removal would succeed
    // at once.
    ASSERT_TRUE(wait_until([&] { return stdfs::exists(path); }));
    window->close();
    // The removal follows from the window's Destroyed event, not from close() itself, so it is
    // waited for.
    EXPECT_TRUE(wait_until([&] { return !stdfs::exists(path); }));
    EXPECT_FALSE(app().states().find<video::VideoExports>()->has("window-2"));
}

// The second window is refused while the first one's export is open, and the refusal must not
// disturb the first, which still finishes with its single frame.
TEST(CaptureWindow, TwoWindowsCantRecordToOnePath) {
    auto first = open_window("main");
    auto second = open_window("window-3");
    ASSERT_TRUE(first && second);
    auto path = at("shared.mp4");
    ASSERT_EQ(call(*first, "start_video", {{"path", path}, {"fps", 30}}), json({{"ok", path}}));
    ASSERT_EQ(call(*first, "add_video_frame", {{"rect", {0, 0, 1, 1}}}), json({{"ok", nullptr}}));
    EXPECT_EQ(error_of(call(*second, "start_video", {{"path", path}, {"fps", 30}})),
              "Couldn't replace " + path + ": Device or resource busy (os error 16)");
    ASSERT_EQ(call(*first, "finish_video", json::object()), json({{"ok", nullptr}}));
    EXPECT_EQ(video_test::probe(path).frames, 1);
}

// A FIFO that nobody reads at the path: the commands answer at once and leave it where it is, and the
// workers stay free. The four saves at once are more than the runtime has workers, so one that waited
// in its open would hold up every command after it. The saves are started from the page and looked for
// with short scripts, so that a wait shows as a failure and the FIFO's writers are freed afterwards.
TEST(CaptureWindow, SaveCaptureAndStartVideoToAFifoAnswerAtOnceAndLeaveIt) {
    auto window = open_window("main");
    ASSERT_TRUE(window);
    auto fifo = at("fifo.png");
    ASSERT_TRUE(ombrix::test_files::make_fifo(fifo));
    const json args = {{"rect", {0, 0, 1, 1}}, {"path", fifo}};
    // The script returns true without waiting for the saves; their answers land in
    // window.fifoSaves, which stays null until all four have settled.
    js(*window, "window.fifoSaves = null; Promise.all([1, 2, 3, 4].map(() => call('save_capture', " + args.dump() +
                    "))).then((answers) => { window.fifoSaves = answers; }); return true;");
    bool answered = wait_until([&] { return js(*window, "return window.fifoSaves !== null;") == true; });
    if (!answered) {
        ADD_FAILURE() << "save_capture waited for a reader of the FIFO";
        // Lets the blocked saves finish after the failure is recorded, and the second wait
        // collects their answers, so the workers aren't left stuck for the tests that follow.
        ombrix::test_files::free_fifo_writer(fifo);
        wait_until([&] { return js(*window, "return window.fifoSaves !== null;") == true; });
    }
    json saves = js(*window, "return window.fifoSaves;");
    ASSERT_TRUE(saves.is_array()) << saves.dump();
    for (const auto& answer : saves) EXPECT_EQ(error_of(answer), "Couldn't save " + fifo + ": Invalid argument (os error 22)");
    // Still a FIFO, so the save neither removed it nor put a regular file in its place.
    EXPECT_EQ(ombrix::test_files::kind_at(fifo), S_IFIFO);
    // An ordinary save right afterwards shows that the workers still take commands.
    auto picture = at("after-the-fifo.png");
    EXPECT_EQ(call(*window, "save_capture", {{"rect", {0, 0, 1, 1}}, {"path", picture}}), json({{"ok", picture}}));

    EXPECT_EQ(error_of(call(*window, "start_video", {{"path", fifo}, {"fps", 30}})),
              "Couldn't replace " + fifo + ": Invalid argument (os error 22)");
    EXPECT_EQ(ombrix::test_files::kind_at(fifo), S_IFIFO);
    // A refused start must not leave an export registered under the window's label.
    EXPECT_FALSE(app().states().find<video::VideoExports>()->has("main"));
}

// The node has the null device's numbers, so that a picture written into it by mistake goes nowhere.
TEST(CaptureWindow, StartVideoAndSaveCaptureToADeviceNodeAnswerAnErrorAndTheNodeStays) {
    auto node = at("device.mp4");
    // Without the right to make the node there is nothing to test, so the skip comes before a
    // window is opened.
    if (!ombrix::test_files::make_device_node(node)) GTEST_SKIP() << "making a device node needs root";
    auto window = open_window("main");
    ASSERT_TRUE(window);
    EXPECT_EQ(error_of(call(*window, "start_video", {{"path", node}, {"fps", 30}})),
              "Couldn't replace " + node + ": Invalid argument (os error 22)");
    EXPECT_EQ(error_of(call(*window, "save_capture", {{"rect", {0, 0, 1, 1}}, {"path", node}})),
              "Couldn't save " + node + ": Invalid argument (os error 22)");
    // Checked after both commands, so neither may have replaced the node with a file.
    EXPECT_EQ(ombrix::test_files::kind_at(node), S_IFCHR);
    EXPECT_FALSE(app().states().find<video::VideoExports>()->has("main"));
}

// One file spelt through a link to its folder and through the folder, and a link at the path that the
// first export replaced with its own file: the second window is refused and the first one's video is
// whole.
TEST(CaptureWindow, TwoWindowsCantRecordToOneFileThroughALink) {
    auto first = open_window("main");
    auto second = open_window("window-4");
    ASSERT_TRUE(first && second);
    stdfs::create_directories(folder() / "real");
    stdfs::create_directory_symlink(folder() / "real", folder() / "linked");
    // The content is 14 bytes long, which the last check of this test compares against.
    std::ofstream(at("older.mp4")) << "an older video";
    stdfs::create_symlink(at("older.mp4"), at("link.mp4"));
    // The first pair names one file in two ways, so comparing the path texts wouldn't find the
    // clash. The second uses the same text twice, but what lies at that path changes from a link
    // to a regular file between the two starts.
    const std::pair<std::string, std::string> spellings[] = {{at("linked/shared.mp4"), at("real/shared.mp4")},
                                                             {at("link.mp4"), at("link.mp4")}};
    for (const auto& [path, other] : spellings) {
        SCOPED_TRACE(path + " then " + other);
        ASSERT_EQ(call(*first, "start_video", {{"path", path}, {"fps", 30}}), json({{"ok", path}}));
        ASSERT_EQ(call(*first, "add_video_frame", {{"rect", {0, 0, 1, 1}}}), json({{"ok", nullptr}}));
        // symlink_status doesn't follow links, so for link.mp4 this turns true when the link
        // itself has been replaced. A check that followed it would find older.mp4 and pass at
        // once, before the export had touched the path.
        ASSERT_TRUE(wait_until([&] { return stdfs::is_regular_file(stdfs::symlink_status(path)); }));
        EXPECT_EQ(error_of(call(*second, "start_video", {{"path", other}, {"fps", 30}})),
                  "Couldn't replace " + other + ": Device or resource busy (os error 16)");
        // A frame added after the refusal shows that the first export is still open; with the one
        // before it, the video has two frames.
        ASSERT_EQ(call(*first, "add_video_frame", {{"rect", {0, 0, 1, 1}}}), json({{"ok", nullptr}}));
        ASSERT_EQ(call(*first, "finish_video", json::object()), json({{"ok", nullptr}}));
        EXPECT_EQ(video_test::probe(path).frames, 2);
    }
    // The video took the place of the link and wasn't written through it, so the link's former
    // target keeps its 14 bytes.
    EXPECT_EQ(capture_test::file_bytes(at("older.mp4")).size(), 14u);
}

}  // namespace
