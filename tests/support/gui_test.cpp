#include "tests/support/gui_test.hpp"

#include <glib.h>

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

nlohmann::json js(ombrix::framework::Window& window, const std::string& body, std::chrono::milliseconds timeout) {
    std::optional<ombrix::Result<nlohmann::json>> result;
    window.run_js(body, [&](ombrix::Result<nlohmann::json> r) { result = std::move(r); });
    if (!wait_until([&] { return result.has_value(); }, timeout)) {
        ADD_FAILURE() << "the script did not finish: " << body;
        return nullptr;
    }
    if (!*result) {
        ADD_FAILURE() << "the script failed: " << result->error();
        return nullptr;
    }
    return **result;
}

bool wait_for_page(ombrix::framework::Window& window, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            // A page still loading may never answer this script; each attempt waits a short while.
            std::optional<ombrix::Result<nlohmann::json>> ready;
            window.run_js("return document.readyState === 'complete' && !!window.__OMBRIX__;",
                          [&](ombrix::Result<nlohmann::json> r) { ready = std::move(r); });
            wait_until([&] { return ready.has_value(); }, 5s);
            return ready && *ready && **ready == true;
        },
        timeout);
}

}  // namespace gui_test
