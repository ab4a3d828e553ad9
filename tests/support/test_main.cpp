// The entry point of every test executable. Before any test runs, the process gets folders of its own
// in place of the user's (home, configuration, data, cache, state and runtime folders, and the home that
// stands in for the account's, where the program keeps its fixed runtime folder), so that no test reads
// or writes the real user's files and no two tests meet through them. Executables that open windows
// also get an X server of their own, started here and ended when the process ends, so that parallel
// tests never share a display, its client limit or its windows. Every child a test starts inherits
// both through the environment.

#include "tests/support/private_session.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#ifndef OMBRIX_TEST_DISPLAY
#define OMBRIX_TEST_DISPLAY 1
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A death test in the "threadsafe" style runs this executable again for that one test. The run
    // inherits the folders and the display of the run that started it, which removes them at its end; it
    // makes none of its own, which it could not remove when it dies by a signal.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return RUN_ALL_TESTS();
    // Static, so that a test that ends the process through exit() still removes them.
    static ombrix::testing::PrivateHome home;
    static std::optional<ombrix::testing::PrivateDisplay> display;
    if (OMBRIX_TEST_DISPLAY) {
        // Listing the tests (as test discovery does) opens no window.
        if (!GTEST_FLAG_GET(list_tests)) display.emplace(home.root());
    } else {
        // Without a display of its own, no test may reach one that others use.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XAUTHORITY");
    }
    return RUN_ALL_TESTS();
}
