// The page's agent side (web/agent.js) in a real web view under a virtual display, reached the way the
// console reaches it: window discovery and calls through the window's agent socket.

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/runtime/runtime.hpp"
#include "framework/app.hpp"
#include "src/agent/bridge/bridge.hpp"
#include "src/agent/window/registry.hpp"
#include "src/app/commands.hpp"
#include "tests/agent_window/support.hpp"
#include "tests/support/gui_test.hpp"

namespace ombrix::app {
namespace {

using agent::window::testing::RuntimeFolder;
using framework::App;
using framework::Window;
using nlohmann::json;

// The page of this test: it publishes the source that agent.js reports, as the program's page does,
// and loads the program's own agent.js.
constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>agent page</title></head><body>
<script>globalThis.ombrixPage = { source: () => globalThis.testSource ?? null };</script>
<script type="module" src="agent.js"></script>
</body></html>)";

// Serves the small test page as the start page and takes every other path from the program's web
// folder, so the agent.js that runs here is the program's own and not a copy.
class TestAssets : public framework::AssetSource {
public:
    std::optional<framework::Asset> get(std::string_view path) override {
        if (path == "/" || path == "/index.html") return framework::Asset{framework::Bytes(kPage.begin(), kPage.end()), "text/html"};
        return m_web->get(path);
    }

private:
    std::shared_ptr<framework::AssetSource> m_web = framework::folder_assets(OMBRIX_WEB_FOLDER);
};

// Gives the waits in these tests the shared work limit as their default timeout. The answer is
// false when the condition never held in time, which some callers ignore because they check the
// state again afterwards.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = gui_test::kWorkLimit) {
    return gui_test::wait_until(pred, timeout);
}

// Holds an app with one hidden window on the test's thread and a two-worker runtime for the
// console side. Both ends run in this process: console() puts an operation on the runtime, and the
// page answers while the test's thread keeps its events moving. Each test gets its own app, window
// and folder.
class AgentPage : public ::testing::Test {
protected:
    AgentPage() {
        // The last argument 0 keeps a value already set in the environment.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        m_runtime.start();
        // The services keep a plain pointer to the runtime's context, so the runtime has to
        // outlive them and the app whose command handler uses them.
        m_services.io = &m_runtime.io();
        framework::AppBuilder builder;
        builder.info({"Agent Page Test", "1.0.0", "studio.ombrix.test"})
            .assets(std::make_shared<TestAssets>())
            .manage<agent::window::AgentWindows>()
            .command_handler([this](framework::CommandCall call) { return command_dispatcher(std::move(call), m_services); });
        auto app = builder.build();
        if (!app) {
            ADD_FAILURE() << app.error();
            // A constructor can't end the test with a fatal assertion, and everything after this
            // line needs the app, so the process stops after the error is recorded.
            std::abort();
        }
        m_app = std::move(*app);
        m_settings.folder = m_folder.path().string();
        m_settings.api_version = 2;
        // Stands in for starting the program: an operation that finds no window and tries to
        // launch one gets this error and no real process.
        m_settings.launch = [] { return Status(fail("the test starts no program")); };
    }

    void SetUp() override {
        framework::WindowConfig config;
        config.label = "main";
        config.visible = false;
        auto created = m_app->create_window(config);
        ASSERT_TRUE(created.has_value()) << created.error();
        m_window = *created;
    }
    void TearDown() override {
        // The close is followed by a wait because the window may still be open when the call
        // returns; its closing has to be handled on this thread before the fixture's members are
        // destroyed.
        m_window->close();
        wait_until([&] { return !m_window->is_open(); });
    }

    // Runs a console-side operation on the test's runtime while this thread keeps the pages running.
    template <class T>
    T console(boost::asio::awaitable<T> operation) {
        auto future = boost::asio::co_spawn(m_runtime.io(), std::move(operation), boost::asio::use_future);
        // A wait of zero seconds only asks whether the result is there. Blocking on the future
        // here would stop this thread from running the page, and an operation that needs the
        // page's answer would never finish.
        EXPECT_TRUE(wait_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return future.get();
    }

    // Returns an empty list on an error, so callers can look at the size alone. The error is still
    // recorded as a test failure, even when this is called from a polling loop and a later round
    // succeeds.
    std::vector<agent::bridge::DiscoveredWindow> discover() {
        auto found = console(agent::bridge::discover_windows(m_settings));
        EXPECT_TRUE(found) << found.error();
        return found ? *found : std::vector<agent::bridge::DiscoveredWindow>{};
    }

    // Waits until the page has made the window an agent endpoint, and answers its one window.
    std::optional<agent::bridge::DiscoveredWindow> listening_window() {
        std::vector<agent::bridge::DiscoveredWindow> found;
        wait_until([&] {
            found = discover();
            return found.size() == 1;
        });
        if (found.size() != 1) return std::nullopt;
        return found[0];
    }

    void run_js(const std::string& body) { gui_test::js(*m_window, body); }

    // Members are destroyed from the last to the first: the window and the app go before the
    // services and the runtime they use, and the folder with the sockets goes last. Keep this
    // order when adding members.
    RuntimeFolder m_folder;
    runtime::Runtime m_runtime{runtime::Runtime::Options{.workers = 2}};
    CommandServices m_services;
    std::unique_ptr<App> m_app;
    std::shared_ptr<Window> m_window;
    agent::bridge::BridgeSettings m_settings;
};

TEST_F(AgentPage, InfoDescribesTheWindowWithTheSourceThePageShows) {
    auto window = listening_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->keys.api_version, 2u);
    EXPECT_EQ(window->keys.id.size(), 8u);
    EXPECT_EQ(window->answer["dashboard"], nullptr);
    EXPECT_EQ(window->answer["source"], nullptr);
    // The socket's name is built from the window's id, so the id in the answer and the endpoint
    // that was found must belong together.
    EXPECT_EQ(window->pipe, (m_folder.path() / ("ombrix-studio-agent-" + window->keys.id)).string());

    // The page reads testSource anew on each call of source(), so the next discovery must show the
    // new name without a reload and under the same id.
    run_js("globalThis.testSource = 'practice-3.wpilog';");
    auto again = discover();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].answer["source"], "practice-3.wpilog");
    EXPECT_EQ(again[0].keys.id, window->keys.id);
}

TEST_F(AgentPage, EveryCallIsRefusedAsOneThisBuildCannotRun) {
    auto window = listening_window();
    ASSERT_TRUE(window);
    for (const char* name : {"timeline_update", "dashboard_capture"}) {
        SCOPED_TRACE(name);
        // Passing the id aims the call at this window. The arguments are an empty object, as the
        // refusal depends on the call's name and not on what it carries.
        auto reply = console(agent::bridge::bridge_call(m_settings, name, json::object(), window->keys.id));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), fmt::format("This window can't run {} in this build", name));
    }
}

TEST_F(AgentPage, AReloadedPageListensAgainUnderTheSameWindowId) {
    auto window = listening_window();
    ASSERT_TRUE(window);
    // The source is set just before the reload as a marker: the old page would answer with this
    // name, so an answer with a null source can only come from the reloaded page.
    run_js("globalThis.testSource = 'before-reload.wpilog'; location.reload();");
    // The reloaded page has forgotten the source; its info comes through the new channel.
    std::vector<agent::bridge::DiscoveredWindow> found;
    EXPECT_TRUE(wait_until([&] {
        found = discover();
        // The size is checked first because found[0] needs an entry, and a discovery made during
        // the reload may not list the window.
        return found.size() == 1 && found[0].answer["source"] == nullptr;
    }));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].keys.id, window->keys.id);
}

}  // namespace
}  // namespace ombrix::app
