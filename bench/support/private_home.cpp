// Linked into every benchmark: before main runs, the process gets folders of its own in place of the
// user's (see tests/support/private_session.hpp), so that a benchmark and the programs it starts never
// read or write the user's files, settings, web data or the link that records where the user's
// processes meet. The display stays the one the benchmark was given (xvfb-run's or the user's).

#include <cstdlib>
#include <string>

#include "tests/support/private_session.hpp"

namespace {

// Without XAUTHORITY, X clients look for the display's cookie in the home, which is about to change.
const bool kept_display_authority = [] {
    const char* home = std::getenv("HOME");
    if (std::getenv("DISPLAY") && !std::getenv("XAUTHORITY") && home)
        ::setenv("XAUTHORITY", (std::string(home) + "/.Xauthority").c_str(), 1);
    return true;
}();

const ombrix::testing::PrivateHome private_home;

}  // namespace
