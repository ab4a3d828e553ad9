#pragma once
// Helpers for tests that drive real windows and web views on the main thread of the test: spinning
// the main loop until something holds, running page scripts and waiting for a page to be ready. Every
// wait is bounded.

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "tests/support/limits.hpp"

namespace gui_test {

using namespace std::chrono_literals;

using ombrix::testing::kWorkLimit;

// Spins the main loop until pred holds or the timeout passes; answers pred().
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWorkLimit);

// Runs the body of an async function in the window's page and waits for its result. A script that
// fails or does not finish in time is a test failure, and answers null.
nlohmann::json js(ombrix::framework::Window& window, const std::string& body,
                  std::chrono::milliseconds timeout = kWorkLimit);

// Waits until the window's page has loaded and has the global interface; answers whether it did.
bool wait_for_page(ombrix::framework::Window& window, std::chrono::milliseconds timeout = kWorkLimit);

}  // namespace gui_test
