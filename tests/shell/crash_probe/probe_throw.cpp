// The crash probe's way to end its desktop part by an uncaught C++ exception: once the file named by
// OMBRIX_TEST_THROW_FILE exists, a thread of the part throws. Only this test module reads the
// variable; without it no thread is started.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

[[maybe_unused]] const bool g_started = [] {
    const char* file = std::getenv("OMBRIX_TEST_THROW_FILE");
    if (!file) return false;
    std::thread([path = std::filesystem::path(file)] {
        using namespace std::chrono_literals;
        // Bounded: a test that never asks lets the thread end quietly after a minute.
        for (int i = 0; i < 600; ++i) {
            std::error_code error;
            if (std::filesystem::exists(path, error)) throw std::runtime_error("the robot's arm came off");
            std::this_thread::sleep_for(100ms);
        }
    }).detach();
    return true;
}();

}  // namespace
