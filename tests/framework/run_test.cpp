// The event loop of a separate application: posting order, post-and-wait on the main thread, the end
// of the run when the last window closes, and its end on a signal.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "base/main_thread.hpp"
#include "framework/app.hpp"
#include "framework/later_signals.hpp"
#include "framework/native.hpp"

using namespace ombrix;
using namespace ombrix::framework;

TEST(RunLoop, EndsWhenTheLastWindowClosesAndTheCallbackSeesExit) {
    WindowConfig first, second;
    first.label = "main";
    second.label = "second";
    first.visible = second.visible = false;
    auto app = AppBuilder()
                   .assets(folder_assets(OMBRIX_TEST_DIR "/pages"))
                   .website_data(std::nullopt)
                   .windows({first, second})
                   .build();
    ASSERT_TRUE(app) << app.error();
    App& a = **app;
    ASSERT_TRUE(a.find_window("main") && a.find_window("second"));

    std::vector<int> order;
    bool inline_ran = false;
    std::vector<std::string> events;
    // Work posted from another thread runs in posting order; post_and_wait on the main thread runs inline.
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) post_to_main([&order, i] { order.push_back(i); });
        post_to_main([&] {
            post_and_wait([&] { inline_ran = true; });
            a.find_window("main")->close();
            a.find_window("second")->close();
        });
    });
    // A bounded run: should the loop not end by itself, a timer ends it with another code.
    g_timeout_add_seconds(20, [](gpointer app) -> gboolean {
        static_cast<App*>(app)->exit(99);
        return G_SOURCE_REMOVE;
    }, &a);
    int code = a.run([&](App&, const RunEvent& event) {
        events.push_back(event.kind == RunEvent::Kind::Exit ? "exit " + std::to_string(event.code) : "ready");
    });
    poster.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit 0"}));
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(inline_ran);
    EXPECT_TRUE(a.windows().empty());
}

// A worker that waits on the main thread while the last window closes: its job was queued before the
// loop ended and is never run, and a job posted after the end has nothing to run it. Both waits must
// end at once with a failure, or the worker (and the runtime joining it) would wait for ever.
TEST(RunLoop, WaitingOnTheMainThreadFailsAtOnceWhenTheLoopHasEnded) {
    WindowConfig only;
    only.label = "main";
    only.visible = false;
    auto app = AppBuilder().assets(folder_assets(OMBRIX_TEST_DIR "/pages")).website_data(std::nullopt).windows({only}).build();
    ASSERT_TRUE(app) << app.error();
    App& a = **app;

    // Each wait runs on a thread of its own, left behind should it never end.
    auto outcome = [] {
        auto result = std::make_shared<std::promise<std::string>>();
        auto future = result->get_future();
        std::thread([result] {
            try {
                post_and_wait([] {});
                result->set_value("ran");
            } catch (const std::future_error&) {
                result->set_value("refused");
            }
        }).detach();
        return future;
    };
    std::future<std::string> queued;
    post_to_main([&] {
        // The worker queues its job now; the last window goes (as when its close button is pressed)
        // before the queue is drained again.
        queued = outcome();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gtk_widget_destroy(a.find_window("main")->native().window);
    });
    g_timeout_add_seconds(20, [](gpointer app) -> gboolean {
        static_cast<App*>(app)->exit(99);
        return G_SOURCE_REMOVE;
    }, &a);
    EXPECT_EQ(a.run(), 0);
    ASSERT_EQ(queued.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "a job queued before the loop ended still waits after it";
    EXPECT_EQ(queued.get(), "refused");

    auto later = outcome();
    ASSERT_EQ(later.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "a job posted after the loop ended still waits";
    EXPECT_EQ(later.get(), "refused");
}

namespace {

bool default_action(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
}

// Sends the signal to this process once the loop runs, and ends a loop that the signal did not end
// after 20 seconds with code 99.
int run_until_signal(App& app, int signal, const RunEventHandler& on_event) {
    static int sent;
    sent = signal;
    g_idle_add([](gpointer) -> gboolean {
        ::kill(::getpid(), sent);
        return G_SOURCE_REMOVE;
    }, nullptr);
    guint limit = g_timeout_add_seconds(20, [](gpointer app) -> gboolean {
        static_cast<App*>(app)->exit(99);
        return G_SOURCE_REMOVE;
    }, &app);
    int code = app.run(on_event);
    g_source_remove(limit);
    return code;
}

}  // namespace

// A session that ends, Ctrl+C in a terminal and a closed terminal close the windows, as the user closing
// the last one does, so the window events and the exit work run; from the first signal on, each of them
// is held by a handler that ends the process even while that work runs (later_signals below), and once
// the application has gone they have their default action again.
TEST(RunLoop, EachEndingSignalClosesTheWindowsEndsTheLoopAndHoldsTheOthersUntilTheAppGoes) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        WindowConfig only;
        only.label = "main";
        only.visible = false;
        std::vector<std::string> events;
        auto app = AppBuilder()
                       .assets(folder_assets(OMBRIX_TEST_DIR "/pages"))
                       .website_data(std::nullopt)
                       .windows({only})
                       .on_window_event([&](Window& window, const WindowEvent& event) {
                           if (event.kind == WindowEvent::Kind::Destroyed) events.push_back("destroyed " + window.label());
                       })
                       .build();
        ASSERT_TRUE(app) << app.error();
        (*app)->end_on_signals({SIGTERM, SIGINT, SIGHUP});
        EXPECT_FALSE(default_action(signal));

        bool held_at_exit = false;
        int code = run_until_signal(**app, signal, [&](App& a, const RunEvent& event) {
            if (event.kind != RunEvent::Kind::Exit) return;
            events.push_back("exit " + std::to_string(event.code) + (a.windows().empty() ? "" : " with windows"));
            held_at_exit = later_signals_held() && !default_action(SIGTERM) && !default_action(SIGINT) && !default_action(SIGHUP);
        });
        EXPECT_EQ(code, 128 + signal);
        EXPECT_EQ(events, (std::vector<std::string>{"destroyed main", "exit " + std::to_string(128 + signal)}));
        EXPECT_TRUE(held_at_exit);
        app->reset();
        EXPECT_FALSE(later_signals_held());
        EXPECT_TRUE(default_action(SIGTERM) && default_action(SIGINT) && default_action(SIGHUP));
    }
}

// A further signal that comes right after the first leaves the exit work the grace: the process ends
// by it only once the grace is up. One that comes after the grace ends the process at once.
TEST(LaterSignalsDeathTest, ASignalWithinTheGraceTakesEffectWhenItIsUpOneAfterItAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The test's private home, which the run of the executable for each death test shares.
    const std::filesystem::path folder = std::filesystem::path(std::getenv("HOME")) / "later-signals";
    std::filesystem::create_directories(folder);
    const auto marker = [&](const char* name) { return folder / name; };

    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            hold_later_signals({SIGTERM, SIGINT}, std::chrono::milliseconds(1500));
            ::kill(::getpid(), SIGINT);
            // Still here: the signal waits for the grace.
            std::ofstream(marker("survived")) << "yes";
            std::this_thread::sleep_for(std::chrono::seconds(60));
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500));
    EXPECT_TRUE(std::filesystem::exists(marker("survived"))) << "the signal within the grace ended the process at once";

    EXPECT_EXIT(
        {
            hold_later_signals({SIGTERM, SIGINT}, std::chrono::milliseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::kill(::getpid(), SIGTERM);
            std::ofstream(marker("outlived")) << "yes";
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_FALSE(std::filesystem::exists(marker("outlived"))) << "the signal after the grace did not end the process at once";
    std::filesystem::remove_all(folder);
}

// A relaunch ends the program through exit() with its windows open: they close inside the loop, so
// their window events run while the work they started can still be ended, and none is left to close
// once the runtime behind that work has stopped.
TEST(RunLoop, ExitClosesEveryWindowBeforeTheLoopEnds) {
    WindowConfig first, second;
    first.label = "main";
    second.label = "second";
    first.visible = second.visible = false;
    std::vector<std::string> events;
    auto app = AppBuilder()
                   .assets(folder_assets(OMBRIX_TEST_DIR "/pages"))
                   .website_data(std::nullopt)
                   .windows({first, second})
                   .on_window_event([&](Window& window, const WindowEvent& event) {
                       if (event.kind == WindowEvent::Kind::Destroyed) events.push_back("destroyed " + window.label());
                   })
                   .build();
    ASSERT_TRUE(app) << app.error();
    App& a = **app;
    std::thread([&a] { a.exit(7); }).join();
    int code = a.run([&](App& app, const RunEvent& event) {
        if (event.kind == RunEvent::Kind::Exit)
            events.push_back("exit " + std::to_string(event.code) + (app.windows().empty() ? "" : " with windows"));
    });
    EXPECT_EQ(code, 7);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[0].starts_with("destroyed ") && events[1].starts_with("destroyed ")) << events[0] << ", " << events[1];
    EXPECT_EQ(events[2], "exit 7");
}

// A program started under nohup keeps running when its terminal closes.
TEST(RunLoop, ASignalTheProcessIgnoresStaysIgnored) {
    ::signal(SIGHUP, SIG_IGN);
    auto app = AppBuilder().assets(folder_assets(OMBRIX_TEST_DIR "/pages")).website_data(std::nullopt).build();
    ASSERT_TRUE(app) << app.error();
    (*app)->end_on_signals({SIGTERM, SIGHUP});
    // The ignored hang-up passes unseen; the termination that follows ends the loop.
    g_idle_add([](gpointer) -> gboolean {
        ::kill(::getpid(), SIGHUP);
        return G_SOURCE_REMOVE;
    }, nullptr);
    EXPECT_EQ(run_until_signal(**app, SIGTERM, {}), 128 + SIGTERM);
    struct sigaction hangup {};
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &hangup), 0);
    EXPECT_EQ(hangup.sa_handler, SIG_IGN);
    ::signal(SIGHUP, SIG_DFL);
}
