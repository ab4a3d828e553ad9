// The file commands through the real page transport: a web view under a virtual display calls them
// with window.__OMBRIX__.core.invoke and receives their answers.

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "base/runtime/blocking_pool.hpp"
#include "framework/app.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/transfers.hpp"
#include "src/lib/window_state.hpp"
#include "src/storage_sftp/storage_sftp.hpp"
#include "src/lib/sync_lock.hpp"
#include "tests/lib/support.hpp"

namespace ombrix::files {
namespace {

using framework::App;
using framework::Window;
using nlohmann::json;

struct Host {
    runtime::BlockingPool pool;
    CommandServices services;
    std::unique_ptr<App> app;
};

Host& host() {
    static Host* instance = [] {
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        auto* made = new Host;
        made->services.pool = &made->pool;
        made->services.app_data_folder = [] { return Result<std::filesystem::path>(std::filesystem::temp_directory_path()); };
        framework::AppBuilder builder;
        builder.info({"File Commands Test", "1.0.0", "studio.ombrix.test"})
            .assets(framework::folder_assets(OMBRIX_TEST_DIR "/pages"))
            .manage<OpenedLog>()
            .manage<OpenedLink>()
            .manage<WindowHasSource>()
            .manage<SyncLock>()
            .manage<storage_sftp::SftpUploads>()
            .manage<CancelDownload>()
            .command_handler([services = &made->services](framework::CommandCall call) {
                return command_dispatcher(std::move(call), *services);
            });
        auto app = builder.build();
        if (!app) {
            ADD_FAILURE() << app.error();
            std::abort();
        }
        made->app = std::move(*app);
        return made;
    }();
    return *instance;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

json js(Window& window, const std::string& body) {
    std::optional<Result<json>> result;
    window.run_js(body, [&](Result<json> r) { result = std::move(r); });
    if (!wait_until([&] { return result.has_value(); })) {
        ADD_FAILURE() << "the script did not finish: " << body;
        return nullptr;
    }
    if (!*result) {
        ADD_FAILURE() << "the script failed: " << result->error();
        return nullptr;
    }
    return **result;
}

class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        framework::WindowConfig config;
        config.label = "main";
        config.visible = false;
        auto created = host().app->create_window(config);
        ASSERT_TRUE(created.has_value()) << created.error();
        window = *created;
        ASSERT_TRUE(wait_until([&] {
            std::optional<Result<json>> ready;
            window->run_js("return document.readyState === 'complete' && !!window.__OMBRIX__;",
                           [&](Result<json> r) { ready = std::move(r); });
            wait_until([&] { return ready.has_value(); }, std::chrono::seconds(5));
            return ready && *ready && **ready == true;
        }));
    }
    void TearDown() override {
        window->close();
        wait_until([&] { return !window->is_open(); });
    }
    test_support::TempDir dir;
    std::shared_ptr<Window> window;
};

TEST_F(Transport, ReadLogOfAnXzLogArrivesAsTheDecodedBytes) {
    auto data = test_support::log_like_bytes(3'000'000);
    test_support::write_bytes(dir / "run.wpilogxz", test_support::xz_compress(data, 0));
    std::uint32_t sum = 0;
    for (auto byte : data) sum = (sum * 31 + byte) % 1000003;
    auto result = js(*window, "const answer = await window.__OMBRIX__.core.invoke('read_log', {path: " +
                                  json(dir / "run.wpilogxz").dump() + R"(});
        const bytes = new Uint8Array(answer);
        let sum = 0;
        for (const b of bytes) sum = (sum * 31 + b) % 1000003;
        return {isBuffer: answer instanceof ArrayBuffer, size: bytes.length, sum};)");
    EXPECT_EQ(result, (json{{"isBuffer", true}, {"size", data.size()}, {"sum", sum}}));
}

TEST_F(Transport, ARawBodyWithHeadersWritesTheModel) {
    auto result = js(*window, R"(
        const body = new Uint8Array([103, 108, 84, 70, 0, 255]);
        return await window.__OMBRIX__.core.invoke('write_project_model', body, {headers: {
            'ombrix-folder': encodeURIComponent()" + json(dir / "project").dump() + R"(),
            'ombrix-file': encodeURIComponent('models/Arm é.glb')}});)");
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(test_support::read_text(dir / "project/models/Arm \xc3\xa9.glb"), std::string("glTF\0\xff", 6));
}

TEST_F(Transport, FailuresRejectWithTheirText) {
    auto result = js(*window, R"(
        try { await window.__OMBRIX__.core.invoke('read_file', {path: 5}); return 'resolved'; }
        catch (e) { return e; })");
    EXPECT_EQ(result, "invalid args `path` for command `read_file`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace ombrix::files
