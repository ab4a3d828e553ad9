#include "tests/support/gui_test.hpp"

#include <glib.h>

#include <memory>
#include <optional>

#include <gtest/gtest.h>

namespace gui_test {

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

namespace {

// Runs the script; the answer lands in a slot that the callback shares, so an answer that comes after
// the caller stopped waiting is dropped safely.
std::shared_ptr<std::optional<ombrix::Result<nlohmann::json>>> start_script(ombrix::framework::Window& window,
                                                                            const std::string& body) {
    auto slot = std::make_shared<std::optional<ombrix::Result<nlohmann::json>>>();
    window.run_js(body, [slot](ombrix::Result<nlohmann::json> r) { *slot = std::move(r); });
    return slot;
}

}  // namespace

nlohmann::json js(ombrix::framework::Window& window, const std::string& body, std::chrono::milliseconds timeout) {
    auto result = start_script(window, body);
    if (!wait_until([&] { return result->has_value(); }, timeout)) {
        ADD_FAILURE() << "the script did not finish: " << body;
        return nullptr;
    }
    if (!**result) {
        ADD_FAILURE() << "the script failed: " << (*result)->error();
        return nullptr;
    }
    return ***result;
}

bool wait_for_page(ombrix::framework::Window& window, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            // A page still loading may never answer this script; each attempt waits a while, then asks again.
            auto ready = start_script(window, "return document.readyState === 'complete' && !!window.__OMBRIX__;");
            wait_until([&] { return ready->has_value(); }, 10s);
            return *ready && **ready && ***ready == true;
        },
        timeout);
}

}  // namespace gui_test
