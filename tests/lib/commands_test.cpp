/*
 * Drives the command dispatcher the way a page would and checks the answers, the files and the
 * recorded side effects. The fixture's call() wraps a name, payload and headers into a call from a
 * fake window, hands it over with the fixture's services and states, and waits for the answer.
 * Small helpers then unpack that answer by kind. States and files live as long as one test, so
 * consecutive calls within a test build on each other. Calls that never answer must be dispatched
 * by hand, since call() would wait for them.
 */
#include "src/app/commands.hpp"

#include <set>

#include <gtest/gtest.h>

#include "base/base64/base64.hpp"
#include "base/main_thread.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "src/app/crash_report/crash_report.hpp"
#include "src/app/shell.hpp"
#include "src/app/sync_lock.hpp"
#include "src/app/transfers.hpp"
#include "src/common/window_state.hpp"
#include "src/storage_sftp/storage_sftp.hpp"
#include "tests/lib/fakes.hpp"
#include "tests/lib/support.hpp"
#include "tests/support/framework_fakes.hpp"

namespace ombrix::app {
namespace {

using common::Bytes;
using framework::Answer;
using framework::Payload;
using framework::testing::FakeWindow;
using nlohmann::json;
using test_support::RecordingRecent;
using test_support::RecordingRestart;
using test_support::TempDir;
using test_support::ThisThread;

// Stands in for the application with a set of window labels and a record of the files admitted.
// Erasing a label acts as closing that window.
class FakeApp : public framework::AppHandle {
public:
    void emit(std::string, json) override {}
    void emit_to(std::string, std::string, json) override {}
    std::shared_ptr<framework::WindowHandle> window(std::string_view label) override {
        // An unknown label gives null, which is how a closed window looks to the code under test.
        if (!windows.contains(std::string(label))) return nullptr;
        return std::make_shared<FakeWindow>(std::string(label));
    }
    std::vector<std::string> window_labels() override { return {windows.begin(), windows.end()}; }
    void allow_asset_file(const std::filesystem::path& path) override { allowed.push_back(path.string()); }
    void exit(int) override {}

    std::set<std::string> windows{"main", "window-1"};
    std::vector<std::string> allowed;
};

// A dispatcher with fake window, app and channels, real states and a real blocking pool.
class Dispatch : public ::testing::Test {
protected:
    // The registered object is a member of this fixture, so TearDown withdraws it before the
    // fixture is destroyed.
    void SetUp() override { set_main_thread(&main); }
    void TearDown() override { set_main_thread(nullptr); }

    Dispatch() {
        states.manage<common::OpenedLog>();
        states.manage<common::OpenedLink>();
        states.manage<common::WindowHasSource>();
        states.manage<SyncLock>();
        states.manage<storage_sftp::SftpUploads>();
        states.manage<CancelDownload>();
        // The services hold plain pointers to members of the fixture and own none of them.
        services.pool = &pool;
        services.recent = &recent;
        services.restart = &restart;
        restart.executable = "/usr/bin/ombrix";
        // Only the path is given here; the fixture does not create the data folder. The lambda
        // reads dir through this, so it must not outlive the fixture.
        services.app_data_folder = [this]() -> Result<std::filesystem::path> { return dir.path() / "data"; };
    }

    // Dispatches one call and waits for its answer; none when the dispatcher did not take the call.
    std::optional<Answer> call(std::string name, Payload payload = json::object(), framework::Headers headers = {},
                               std::string label = "main", const framework::StateRegistry* registry = nullptr) {
        // Passing a registry replaces the fixture's states for this one call, which lets a test
        // run a command whose state is missing.
        auto test_call = framework::testing::make_test_call(
            {std::move(name), std::move(payload), std::move(headers), std::make_shared<FakeWindow>(label),
             std::make_shared<framework::testing::FakeChannels>(), &app, registry ? registry : &states});
        if (!command_dispatcher(std::move(test_call.call), services)) return std::nullopt;
        return test_call.answer->wait();
    }

    // A wrong kind of answer gives a placeholder text instead of a crash, so the failed comparison
    // shows what was missing.
    static std::string error_of(const std::optional<Answer>& answer) {
        if (!answer || answer->kind != Answer::Kind::Error) return "(no error)";
        return answer->value.get<std::string>();
    }
    // The placeholder is a string and not null, because null is the normal answer of many commands
    // and must not be mistaken for a failure.
    static json json_of(const std::optional<Answer>& answer) {
        if (!answer || answer->kind != Answer::Kind::Json) return "(no JSON answer)";
        return answer->value;
    }
    static std::string raw_of(const std::optional<Answer>& answer) {
        if (!answer || answer->kind != Answer::Kind::Raw) return "(no raw answer)";
        // Built from a range, so zero bytes in the content are kept.
        return std::string(answer->bytes.begin(), answer->bytes.end());
    }

    // Members are destroyed from the last to the first: the services go before what they point to,
    // and the pool before the folder, app and recorders declared above it.
    ThisThread main;
    TempDir dir;
    FakeApp app;
    RecordingRecent recent;
    RecordingRestart restart;
    runtime::BlockingPool pool;
    framework::StateRegistry states;
    CommandServices services;
};

TEST_F(Dispatch, TakesOnlyExactCommandNames) {
    // Near misses of real names: other letter case, a trailing space, a missing last letter and
    // the empty name. Both is_command and the dispatcher must turn them down.
    for (auto name : {"Read_File", "read_file ", "native_passkey", "set_capture_cover", "set_window_backdrop",
                      "update_app_menu", "usb_gamepads", "", "read_fil"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_command(name));
        EXPECT_EQ(call(name), std::nullopt);
    }
    // These names are only looked up, not run: relaunch, for one, gives no answer that call()
    // could wait for.
    for (auto name : {"read_file", "read_log", "read_file_range", "allow_video", "subfolders", "folder_files",
                      "take_opened_log", "take_opened_link", "set_window_has_source", "set_crash_report_identity",
                      "lock_sync", "create_robot_config", "write_robot_config", "write_project_model",
                      "save_live_export", "note_recent_log", "clear_recent_logs", "native_passkeys", "relaunch",
                      "reveal_window", "cancel_robot_download", "sftp_cancel_upload"}) {
        EXPECT_TRUE(is_command(name)) << name;
    }
}

TEST_F(Dispatch, AnswersArgumentFaultsWithTheSharedTexts) {
    struct Case {
        const char* name;
        Payload payload;
        const char* error;
    };
    // Where a row has several faults, the first argument in reading order is the one reported: a
    // numeric path beside offset -1 and no length gives the path's error. Paths such as "/a" need
    // not exist, because the arguments are refused before a file is opened.
    const Case cases[] = {
        {"read_file", json::object(),
         "invalid args `path` for command `read_file`: command read_file missing required key path"},
        {"read_file", json{{"path", 5}},
         "invalid args `path` for command `read_file`: invalid type: integer `5`, expected path string"},
        {"read_log", json{{"path", nullptr}},
         "invalid args `path` for command `read_log`: invalid type: null, expected path string"},
        {"allow_video", json{{"path", true}},
         "invalid args `path` for command `allow_video`: invalid type: boolean `true`, expected path string"},
        {"subfolders", json{{"path", json::array()}},
         "invalid args `path` for command `subfolders`: invalid type: sequence, expected path string"},
        {"folder_files", json{{"path", json::object()}},
         "invalid args `path` for command `folder_files`: invalid type: map, expected path string"},
        {"note_recent_log", json{{"path", 1.5}},
         "invalid args `path` for command `note_recent_log`: invalid type: floating point `1.5`, expected path string"},
        {"create_robot_config", json{{"folder", 2}, {"contents", ""}},
         "invalid args `folder` for command `create_robot_config`: invalid type: integer `2`, expected path string"},
        {"write_robot_config", json{{"folder", 3}, {"file", "f"}, {"contents", ""}},
         "invalid args `folder` for command `write_robot_config`: invalid type: integer `3`, expected path string"},
        {"write_robot_config", json{{"folder", "/x"}, {"file", 4}, {"contents", ""}},
         "invalid args `file` for command `write_robot_config`: invalid type: integer `4`, expected a string"},
        {"read_file", Bytes{1, 2},
         "invalid args `path` for command `read_file`: command read_file expected a value for key path but the IPC "
         "call used a bytes payload"},
        {"read_log", json::array({"/a"}),
         "invalid args `path` for command `read_log`: command read_log missing required key path"},
        {"read_file_range", json{{"path", "/a"}, {"offset", -1}, {"length", 1}},
         "invalid args `offset` for command `read_file_range`: invalid value: integer `-1`, expected u64"},
        {"read_file_range", json{{"path", "/a"}, {"offset", 0}, {"length", 1.5}},
         "invalid args `length` for command `read_file_range`: invalid type: floating point `1.5`, expected u64"},
        {"read_file_range", json{{"path", 1}, {"offset", -1}},
         "invalid args `path` for command `read_file_range`: invalid type: integer `1`, expected path string"},
        {"set_window_has_source", json{{"hasSource", 1}},
         "invalid args `hasSource` for command `set_window_has_source`: invalid type: integer `1`, expected a boolean"},
        {"set_crash_report_identity", json{{"userId", 7}},
         "invalid args `userId` for command `set_crash_report_identity`: invalid type: integer `7`, expected a string"},
        {"sftp_cancel_upload", json::object(),
         "invalid args `uploadId` for command `sftp_cancel_upload`: command sftp_cancel_upload missing required key "
         "uploadId"},
        {"write_robot_config", json{{"folder", "/x"}, {"contents", ""}},
         "invalid args `file` for command `write_robot_config`: command write_robot_config missing required key file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(call(c.name, c.payload)), c.error);
    }
}

TEST_F(Dispatch, ReadsFilesLogsAndRangesAsRawAnswers) {
    test_support::write_text(dir / "plain.wpilog", "0123456789");
    test_support::write_bytes(dir / "log.wpilogxz", test_support::xz_compress(test_support::bytes_of("decoded log")));
    EXPECT_EQ(raw_of(call("read_file", json{{"path", dir / "plain.wpilog"}})), "0123456789");
    // read_file hands over the compressed bytes as they are, so the answer starts with the
    // six-byte xz signature. The literal is split after \xFD because the 7 that follows is a hex
    // digit and would join the escape; the zero byte is added separately because a plain literal
    // would end at it.
    EXPECT_EQ(raw_of(call("read_file", json{{"path", dir / "log.wpilogxz"}})).substr(0, 6), "\xFD" "7zXZ" + std::string(1, '\0'));
    // The same file through read_log comes back decoded.
    EXPECT_EQ(raw_of(call("read_log", json{{"path", dir / "log.wpilogxz"}})), "decoded log");
    // The range is cut at the end of the file: from offset 7 of 10 bytes, a length of 100 gives
    // the last 3.
    EXPECT_EQ(raw_of(call("read_file_range", json{{"path", dir / "plain.wpilog"}, {"offset", 7}, {"length", 100}})),
              "789");
    EXPECT_EQ(error_of(call("read_log", json{{"path", dir / "missing"}})), "No such file or directory (os error 2)");
}

TEST_F(Dispatch, ListsFoldersAsJsonArrays) {
    std::filesystem::create_directories(dir / "p/models");
    test_support::write_text(dir / "p/ombrix.jsonc", "{}");
    // Subfolders come back as bare names, while folder_files below gives full paths.
    EXPECT_EQ(json_of(call("subfolders", json{{"path", dir / "p"}})), json::array({"models"}));
    EXPECT_EQ(json_of(call("folder_files", json{{"path", dir / "p"}})), json::array({dir / "p/ombrix.jsonc"}));
    // Given a file instead of a folder, folder_files lists just that file.
    EXPECT_EQ(json_of(call("folder_files", json{{"path", dir / "p/ombrix.jsonc"}})),
              json::array({dir / "p/ombrix.jsonc"}));
    EXPECT_EQ(error_of(call("subfolders", json{{"path", dir / "missing"}})), "No such file or directory (os error 2)");
}

TEST_F(Dispatch, AdmitsVideosToTheAssetScheme) {
    test_support::write_text(dir / "clip.mp4", "v");
    EXPECT_EQ(json_of(call("allow_video", json{{"path", dir / "clip.mp4"}})), nullptr);
    EXPECT_EQ(error_of(call("allow_video", json{{"path", dir / "none.mp4"}})), dir / "none.mp4" + " isn't a file");
    // Only the existing clip was admitted; the refused path left no entry.
    EXPECT_EQ(app.allowed, std::vector<std::string>{dir / "clip.mp4"});
}

TEST_F(Dispatch, HandsOverLogsAndLinksToTheirWindowOnce) {
    states.find<common::OpenedLog>()->store("main", {common::LogLocation::Kind::Path, "/logs/a.wpilog"});
    states.find<common::OpenedLink>()->store("window-1", "/logs/2024/run");
    // Opened logs are kept by window label, so window-1 gets null and the log for "main" stays in
    // place for the next call.
    EXPECT_EQ(json_of(call("take_opened_log", json::object(), {}, "window-1")), nullptr);
    auto answer = call("take_opened_log");
    EXPECT_EQ(json_of(answer).dump(), R"({"type":"path","value":"/logs/a.wpilog"})");
    // Taking a log removes it, so a second take finds nothing.
    EXPECT_EQ(json_of(call("take_opened_log")), nullptr);
    EXPECT_EQ(json_of(call("take_opened_link", json::object(), {}, "window-1")), "/logs/2024/run");
    EXPECT_EQ(json_of(call("take_opened_link", json::object(), {}, "window-1")), nullptr);

    EXPECT_EQ(json_of(call("set_window_has_source", json{{"hasSource", true}})), nullptr);
    // The value is stored under the label of the window that made the call, not under one from the
    // payload.
    EXPECT_EQ(states.find<common::WindowHasSource>()->get("main"), true);
    // A payload without userId is accepted and leaves no identity set.
    EXPECT_EQ(json_of(call("set_crash_report_identity", json::object())), nullptr);
    EXPECT_EQ(crash_report::CrashReportIdentity::instance().current(), std::nullopt);
}

TEST_F(Dispatch, AnswersAMissingStateWithTheFrameworkText) {
    framework::StateRegistry empty;
    // The call is still taken and answered with an error. The text names the command's own
    // parameter, "openedLog" here and "cancel" below.
    EXPECT_EQ(error_of(call("take_opened_log", json::object(), {}, "main", &empty)),
              framework::missing_state_text("openedLog", "take_opened_log"));
    EXPECT_EQ(error_of(call("cancel_robot_download", json::object(), {}, "main", &empty)),
              framework::missing_state_text("cancel", "cancel_robot_download"));
}

TEST_F(Dispatch, GivesTheSyncLockToOneWindowAtATime) {
    EXPECT_EQ(json_of(call("lock_sync")), true);
    EXPECT_EQ(json_of(call("lock_sync", json::object(), {}, "window-1")), false);
    // The lock is not released by a call. Once the holder's label is gone from the app, the next
    // window to ask gets it.
    app.windows.erase("main");
    EXPECT_EQ(json_of(call("lock_sync", json::object(), {}, "window-1")), true);
    // The lock file lies in the folder that services.app_data_folder returned.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/log-sync.lock"));
}

TEST_F(Dispatch, WritesProjectFilesAndStaysReadyAfterAFailure) {
    std::filesystem::create_directories(dir / "project");
    json config{{"folder", dir / "project"}, {"contents", "{}"}};
    EXPECT_EQ(json_of(call("create_robot_config", config)), nullptr);
    // Creating never overwrites: the second call finds the file of the first and fails. Replacing
    // the contents is the job of write_robot_config, whose success below also shows that the
    // failure left nothing blocked.
    EXPECT_EQ(error_of(call("create_robot_config", config)), "File exists (os error 17)");
    EXPECT_EQ(json_of(call("write_robot_config", json{{"folder", dir / "project"}, {"file", "ombrix.jsonc"},
                                                      {"contents", "{\"v\":2}"}})),
              nullptr);
    EXPECT_EQ(test_support::read_text(dir / "project/ombrix.jsonc"), "{\"v\":2}");
    // The file header is percent-encoded: models%2Farm.glb becomes models/arm.glb. The models
    // folder does not exist yet, so the write has to create it.
    framework::Headers headers{{"ombrix-folder", dir / "project"}, {"ombrix-file", "models%2Farm.glb"}};
    EXPECT_EQ(json_of(call("write_project_model", Bytes{7, 8}, headers)), nullptr);
    EXPECT_EQ(test_support::read_text(dir / "project/models/arm.glb"), "\x07\x08");
    // A JSON array of numbers is accepted as bytes too: [9] becomes the single byte 0x09 and
    // replaces both bytes written before.
    EXPECT_EQ(json_of(call("write_project_model", json::array({9}), headers)), nullptr);
    EXPECT_EQ(test_support::read_text(dir / "project/models/arm.glb"), "\x09");
    EXPECT_EQ(error_of(call("write_project_model", Bytes{}, {{"ombrix-file", "a.glb"}})),
              "Missing the ombrix-folder header");
}

TEST_F(Dispatch, SavesLiveExportsFromRawBodiesOnly) {
    const std::string target = dir / "live.wpilog";
    // This command's path header carries base64, unlike the percent-encoded header of
    // write_project_model.
    const std::string encoded = base64::encode(target);
    EXPECT_EQ(json_of(call("save_live_export", Bytes{'w', 'p'}, {{"path", encoded}})), target);
    EXPECT_EQ(test_support::read_text(target), "wp");
    // Here a JSON array is refused, although write_project_model takes one as bytes.
    EXPECT_EQ(error_of(call("save_live_export", json::array({1, 2}), {{"path", encoded}})), "Expected the file's bytes");
}

TEST_F(Dispatch, AnswersTheSmallCommands) {
    EXPECT_EQ(json_of(call("native_passkeys")), false);
    EXPECT_EQ(json_of(call("reveal_window")), nullptr);
    EXPECT_EQ(json_of(call("note_recent_log", json{{"path", "/logs/a.wpilog"}})), nullptr);
    EXPECT_EQ(recent.paths, std::vector<std::string>{"/logs/a.wpilog"});
    EXPECT_EQ(json_of(call("clear_recent_logs")), nullptr);
    EXPECT_EQ(json_of(call("cancel_robot_download")), nullptr);
    // Cancelling sets a flag in the shared state, where a running download can see it.
    EXPECT_TRUE(states.find<CancelDownload>()->cancelled());
    // insert returns the upload's flag, which the registry shares, so the cancel by id shows up
    // through this handle.
    auto flag = states.find<storage_sftp::SftpUploads>()->insert("upload-1");
    EXPECT_EQ(json_of(call("sftp_cancel_upload", json{{"uploadId", "upload-1"}})), nullptr);
    EXPECT_TRUE(flag->load());
}

TEST_F(Dispatch, RelaunchRestartsWithoutAnswering) {
    // Built by hand because call() would wait for an answer that relaunch does not give. The
    // window and channels are null, so the command must manage without them.
    auto test_call = framework::testing::make_test_call({"relaunch", json::object(), {}, nullptr, nullptr, &app, &states});
    EXPECT_TRUE(command_dispatcher(std::move(test_call.call), services));
    // The order counts: release comes before the new process is spawned, and exit comes last. The
    // recorder only notes the steps, so the test process lives on to check them.
    EXPECT_EQ(restart.steps, (std::vector<std::string>{"release", "spawn /usr/bin/ombrix", "exit 0"}));
    EXPECT_EQ(test_call.answer->peek().has_value(), false);
}

TEST_F(Dispatch, AnswersOnceWithThePoolsTextWhenTheJobCannotRun) {
    // With the pool shut down, the job for read_log cannot run. The dispatcher must still answer,
    // or the page would wait forever.
    pool.shutdown();
    std::string error = error_of(call("read_log", json{{"path", "/any"}}));
    // Only the two ends of the text are compared, since what stands between them is not fixed by
    // this test.
    EXPECT_TRUE(error.starts_with("task ") && error.ends_with(" was cancelled")) << error;
}

}  // namespace
}  // namespace ombrix::app
