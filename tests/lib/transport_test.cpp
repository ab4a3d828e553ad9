// The file commands through the real page transport: a web view under a virtual display calls them
// with window.__OMBRIX__.core.invoke and receives their answers.

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/runtime/blocking_pool.hpp"
#include "framework/app.hpp"
#include "src/app/commands.hpp"
#include "src/app/sync_lock.hpp"
#include "src/app/transfers.hpp"
#include "src/common/window_state.hpp"
#include "src/files/answer_parts.hpp"
#include "src/simulator/simulator.hpp"
#include "src/storage_sftp/storage_sftp.hpp"
#include "tests/lib/support.hpp"
#include "tests/support/gui_test.hpp"

namespace ombrix::app {
namespace {

using framework::App;
using framework::Window;
using nlohmann::json;

// What the tests of this process share. services points at pool, and the app's command handler
// points at services, so a Host must stay at one address once it is set up.
struct Host {
    runtime::BlockingPool pool;
    CommandServices services;
    std::unique_ptr<App> app;
};

// Builds the app on the first call and returns the same one afterwards, so the tests differ only
// in their windows and folders.
Host& host() {
    static Host* instance = [] {
        // The last argument 0 keeps a value already set in the environment. This has to run before
        // the app is built, so that WebKit finds it.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        // Never deleted: the app and the pool are not torn down while statics are destroyed at
        // exit, and the pointers taken below stay valid.
        auto* made = new Host;
        made->services.pool = &made->pool;
        made->services.app_data_folder = [] { return Result<std::filesystem::path>(std::filesystem::temp_directory_path()); };
        // The pages listen for the simulator's events.
        framework::ResolvedCapability capability;
        // The grant to listen names the label main only, so the fixture's window must carry that
        // label for the simulator test to receive events.
        framework::ResolvedEntry entry;
        entry.windows = {*framework::LabelPattern::create("main")};
        capability.allowed["plugin:event|listen"] = {entry};
        framework::AppBuilder builder;
        builder.capability(std::move(capability));
        builder.info({"File Commands Test", "1.0.0", "studio.ombrix.test"})
            .assets(framework::folder_assets(OMBRIX_TEST_DIR "/pages"))
            .manage<common::OpenedLog>()
            .manage<common::OpenedLink>()
            .manage<common::WindowHasSource>()
            .manage<SyncLock>()
            .manage<storage_sftp::SftpUploads>()
            .manage<CancelDownload>()
            .manage<simulator::Simulator>()
            .command_handler([services = &made->services](framework::CommandCall call) {
                return command_dispatcher(std::move(call), *services);
            });
        auto app = builder.build();
        // Without an app there is nothing to return and no test here could run, so the process
        // stops after recording the error.
        if (!app) {
            ADD_FAILURE() << app.error();
            std::abort();
        }
        made->app = std::move(*app);
        return made;
    }();
    return *instance;
}

// The file commands may take a while on a loaded machine; scripts get longer than the default.
constexpr std::chrono::seconds kTimeout{30};

json js(Window& window, const std::string& body) { return gui_test::js(window, body, kTimeout); }

// Gives each test its own window on the shared app and its own temporary folder.
class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        framework::WindowConfig config;
        config.label = "main";
        config.visible = false;
        auto created = host().app->create_window(config);
        ASSERT_TRUE(created.has_value()) << created.error();
        window = *created;
        // Scripts use window.__OMBRIX__, so a test may only begin once the page is there.
        ASSERT_TRUE(gui_test::wait_for_page(*window, kTimeout));
    }
    void TearDown() override {
        window->close();
        // Closing is waited for because the next test creates another window with the same label
        // on the same app.
        gui_test::wait_until([&] { return !window->is_open(); }, kTimeout);
    }
    test_support::TempDir dir;
    std::shared_ptr<Window> window;
};

TEST_F(Transport, ReadLogOfAnXzLogArrivesAsTheDecodedBytes) {
    auto data = test_support::log_like_bytes(3'000'000);
    test_support::write_bytes(dir / "run.wpilogxz", test_support::xz_compress(data, 0));
    std::uint32_t sum = 0;
    // The page computes the same sum, which depends on order: bytes 1, 2 give 33, while 2, 1 give
    // 63. Before the remainder is taken, a value is at most 1000002 * 31 + 255 = 31000317, which
    // fits 32 bits here and is exact in a JavaScript number.
    for (auto byte : data) sum = (sum * 31 + byte) % 1000003;
    // Dumping the path as JSON gives a quoted and escaped string that is also a valid JavaScript
    // literal.
    auto result = js(*window, "const answer = await window.__OMBRIX__.core.invoke('read_log', {path: " +
                                  json(dir / "run.wpilogxz").dump() + R"(});
        const bytes = new Uint8Array(answer);
        let sum = 0;
        for (const b of bytes) sum = (sum * 31 + b) % 1000003;
        return {isBuffer: answer instanceof ArrayBuffer, size: bytes.length, sum};)");
    EXPECT_EQ(result, (json{{"isBuffer", true}, {"size", data.size()}, {"sum", sum}}));
}

// A command called with a path from the page; answers what the page received: {isBuffer, size, sum}.
json fetched_sum(Window& window, const std::string& command, const json& args) {
    // The sum is taken in the page, so only three small values come back through the script's
    // result instead of megabytes of bytes.
    return js(window, "const answer = await window.__OMBRIX__.core.invoke('" + command + "', " + args.dump() + R"();
        const bytes = new Uint8Array(answer);
        let sum = 0;
        for (const b of bytes) sum = (sum * 31 + b) % 1000003;
        return {isBuffer: answer instanceof ArrayBuffer, size: bytes.length, sum};)");
}

// For commands whose only argument is the path.
json fetched_sum(Window& window, const std::string& command, const std::string& path) {
    return fetched_sum(window, command, json{{"path", path}});
}

// The page's sum over the first `size` bytes.
std::uint32_t sum_of(const test_support::ByteVector& data, std::size_t size) {
    std::uint32_t sum = 0;
    // A size beyond the data is cut to the data's length, so the loop never reads past the end.
    for (std::size_t i = 0; i < std::min(size, data.size()); ++i) sum = (sum * 31 + data[i]) % 1000003;
    return sum;
}

TEST_F(Transport, ALogArrivesInPartsWhileItDecodesAndEndsWhereItsDamageBegins) {
    using test_support::ByteVector;
    auto data = test_support::log_like_bytes(12'000'000);
    auto single = test_support::xz_compress(data, 0);
    // 12,000,000 bytes in blocks of 1,000,000 make twelve blocks, against the single block above.
    auto blocks = test_support::xz_compress_blocks(data, 1'000'000);
    // These helpers take the file by value, so each case damages its own copy. XOR with a nonzero
    // mask is certain to change the byte.
    auto bad_middle = [](ByteVector xz) { xz[xz.size() / 2] ^= 0xFF; return xz; };
    auto bad_check = [](ByteVector xz) { xz[test_support::check_offset(xz)] ^= 0xFF; return xz; };
    auto bad_index = [](ByteVector xz) { xz[test_support::index_range(xz).first + 3] ^= 0x01; return xz; };
    // `whole`: the page gets the whole log; otherwise what decoded before the damage (at the damaged
    // index, all but the last decoding step), more than one part of it. How much decodes before damage
    // in a log of many blocks depends on its threads.
    struct Case {
        const char* name;
        ByteVector xz;
        bool whole;
    };
    // The log really holds 12,000,000 bytes, so the last two cases have an index that claims
    // 8,000,000 too many and 7,000,000 too few.
    const Case cases[] = {
        {"one block", single, true},
        {"many blocks", blocks, true},
        {"many blocks with damage in the middle", bad_middle(blocks), false},
        {"many blocks with a bad check in the last", bad_check(blocks), false},
        {"damaged index", bad_index(single), false},
        {"index telling more than the log holds", test_support::with_index_size(single, 20'000'000), false},
        {"index telling less than the log holds", test_support::with_index_size(single, 5'000'000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir / "log.wpilogxz";
        test_support::write_bytes(path, c.xz);
        auto result = fetched_sum(*window, "read_log", path);
        // A script that failed may not give an object; stopping here keeps the lookup of size
        // below from running on something else.
        ASSERT_TRUE(result.is_object());
        auto size = result["size"].get<std::size_t>();
        // More than one part shows that bytes went out before the damage was met; fewer than the
        // whole log shows that the answer did not hide it.
        if (c.whole) EXPECT_EQ(size, data.size());
        else EXPECT_TRUE(size > files::AnswerParts::kPart && size < data.size()) << size;
        // The bytes are what the decoder yields from the file's start: the log's own, and where a block
        // is damaged, what decoded of it before the decoder noticed (not always the log's bytes).
        auto decoded = test_support::xz_streaming_decode(c.xz, data.size());
        // The cut may fall at a different place on each run, so the size the page reports is taken
        // as given, and the sum is checked over just that many bytes of the reference decoding.
        EXPECT_LE(size, decoded.size());
        EXPECT_EQ(result, (json{{"isBuffer", true}, {"size", size}, {"sum", sum_of(decoded, size)}}));
    }
}

// The host keeps only a few parts of a log at a time and writes over each once it went out: a log
// several times as long arrives with every byte in its place.
TEST_F(Transport, ALogLongerThanThePartsTheHostKeepsArrivesByteForByte) {
    // One and a quarter times what the ring holds, plus 12345 bytes: with a ring of 8 parts that
    // would be 10 parts and 12345 bytes. The first parts' places must therefore be used again, and
    // a part overwritten too early would change the sum.
    auto data = test_support::log_like_bytes(files::AnswerParts::kRingParts * files::AnswerParts::kPart * 5 / 4 + 12345);
    const std::pair<const char*, test_support::ByteVector> cases[] = {
        {"one block", test_support::xz_compress(data, 0)},
        {"many blocks", test_support::xz_compress_blocks(data, 3'000'000)},
    };
    for (const auto& [name, xz] : cases) {
        SCOPED_TRACE(name);
        auto path = dir / "long.wpilogxz";
        test_support::write_bytes(path, xz);
        EXPECT_EQ(fetched_sum(*window, "read_log", path),
                  (json{{"isBuffer", true}, {"size", data.size()}, {"sum", sum_of(data, data.size())}}));
    }
}

TEST_F(Transport, AWholeFileArrivesByteForByte) {
    // An empty file must still arrive as an ArrayBuffer, of length 0, and not as null or an error.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(5'000'003)}) {
        SCOPED_TRACE(size);
        auto data = test_support::log_like_bytes(size);
        auto path = dir / "file.bin";
        test_support::write_bytes(path, data);
        EXPECT_EQ(fetched_sum(*window, "read_file", path), (json{{"isBuffer", true}, {"size", size}, {"sum", sum_of(data, size)}}));
    }
}

TEST_F(Transport, ARangeOfAFileArrivesByteForByte) {
    auto data = test_support::log_like_bytes(3'000'017);
    auto path = dir / "file.bin";
    test_support::write_bytes(path, data);
    struct Case { std::uint64_t offset, length; };
    // Inside the file, a length far past its end, nothing asked for, an offset past the end.
    for (auto [offset, length] : {Case{1001, 2'000'000}, Case{5, std::uint64_t(1) << 40}, Case{7, 0}, Case{4'000'000, 10}}) {
        SCOPED_TRACE(offset);
        // Offset 5 with length 2^40 leaves 3,000,017 - 5 = 3,000,012 bytes. The comparison comes
        // before the subtraction because the unsigned difference would wrap for an offset past the
        // end.
        auto size = std::size_t(std::min<std::uint64_t>(length, offset < data.size() ? data.size() - offset : 0));
        // The offset is clamped as well, since an iterator past end() is undefined: 4,000,000
        // becomes 3,000,017 and the range is empty.
        test_support::ByteVector expected(data.begin() + long(std::min<std::uint64_t>(offset, data.size())),
                                          data.begin() + long(std::min<std::uint64_t>(offset, data.size()) + size));
        EXPECT_EQ(fetched_sum(*window, "read_file_range", json{{"path", path}, {"offset", offset}, {"length", length}}),
                  (json{{"isBuffer", true}, {"size", size}, {"sum", sum_of(expected, size)}}));
    }
}

TEST_F(Transport, ARawBodyWithHeadersWritesTheModel) {
    // Header values are percent-encoded because the name has a character outside ASCII: the file
    // header goes out as models%2FArm%20%C3%A9.glb. The bytes 0 and 255 in the body would not
    // survive being treated as text.
    auto result = js(*window, R"(
        const body = new Uint8Array([103, 108, 84, 70, 0, 255]);
        return await window.__OMBRIX__.core.invoke('write_project_model', body, {headers: {
            'ombrix-folder': encodeURIComponent()" + json(dir / "project").dump() + R"(),
            'ombrix-file': encodeURIComponent('models/Arm é.glb')}});)");
    // A command without a result resolves to null in the page.
    EXPECT_EQ(result, nullptr);
    // The length 6 is needed because the literal holds a zero byte, where a plain C string would
    // end. The test makes neither project nor models, so the command has to create them.
    EXPECT_EQ(test_support::read_text(dir / "project/models/Arm \xc3\xa9.glb"), std::string("glTF\0\xff", 6));
}

TEST_F(Transport, FailuresRejectWithTheirText) {
    // The caught value is returned as it is, so the comparison also shows that the page gets a
    // plain string and not an Error object.
    auto result = js(*window, R"(
        try { await window.__OMBRIX__.core.invoke('read_file', {path: 5}); return 'resolved'; }
        catch (e) { return e; })");
    EXPECT_EQ(result, "invalid args `path` for command `read_file`: invalid type: integer `5`, expected path string");
}

TEST_F(Transport, TheSimulatorAnswersTargetsAndReportsItsRunWithTheirKeysInOrder) {
    // Hides the fixture's dir, so the project has a folder to itself.
    test_support::TempDir dir;
    // The build file enables the simulation GUI and has no line for the WebSocket server, which is
    // why two changes are expected below.
    test_support::write_text(dir / "build.gradle",
                             "id \"edu.wpi.first.GradleRIO\" version \"2026.1.1\"\nwpi.sim.addGui().defaultEnabled = true\n");
    // Replaces the Gradle wrapper with a script that prints one line and ends successfully; that
    // line is the whole expected output.
    test_support::write_text(dir / "gradlew", "echo simulating\n");
    // Both listeners are requested before start_simulator, because this run ends almost at once
    // and a later listener could miss its events. Waiting for exited then keeps the script from
    // returning before the second event is recorded.
    auto result = js(*window, "const path = " + json(dir.path().string()).dump() + ";" + R"(
        const events = [];
        await window.__OMBRIX__.event.listen('simulator-started', (e) => events.push(['started', e.payload]));
        const exited = new Promise((resolve) => window.__OMBRIX__.event.listen('simulator-exited', (e) => {
            events.push(['exited', Object.keys(e.payload), e.payload]);
            resolve();
        }));
        const targets = await window.__OMBRIX__.core.invoke('simulator_targets', {path});
        await window.__OMBRIX__.core.invoke('start_simulator', {path, changes: targets[0].changes});
        await exited;
        return {keys: Object.keys(targets[0]), targets, events};)");
    const json changes = {"Turn on WPILib's WebSocket server",
                          "Turn off the simulation GUI, whose Driver Station overwrites controller input"};
    // nlohmann::json sorts the keys of its objects, so comparing objects cannot show their order.
    // The page therefore sends Object.keys as an array, where order counts.
    EXPECT_EQ(result["keys"], (json{"module", "changes"}));
    EXPECT_EQ(result["targets"], (json{{{"module", nullptr}, {"changes", changes}}}));
    EXPECT_EQ(result["events"],
              (json{{"started", dir.path().string()},
                    {"exited", {"path", "stopped", "success", "output"},
                     {{"path", dir.path().string()}, {"stopped", false}, {"success", true}, {"output", {"simulating"}}}}}));
}

}  // namespace
}  // namespace ombrix::app
