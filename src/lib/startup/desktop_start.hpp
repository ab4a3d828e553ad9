#pragma once
// What the command-line front hands the desktop part once it has chosen the desktop role: the
// process's arguments, the application context it has built and the log named on the command line.
// Both sides are built together from this header, so the record crosses as it stands.

#include <optional>
#include <string>

#include "context/context.hpp"
#include "src/agent/front.hpp"

namespace ombrix::startup {

struct DesktopStart {
    int argc = 0;
    char** argv = nullptr;
    context::Context* context = nullptr;  // the window records already adapted to the frosted frame
    bool frosted = false;
    std::string version;
    std::optional<agent::LogLocation> log;
};

using DesktopMain = int (*)(DesktopStart*);

// The name under which the desktop part exports its entry.
inline constexpr const char* kDesktopEntry = "ombrix_desktop_main";

}  // namespace ombrix::startup

// The desktop part's entry: assembles the application and runs its event loop; answers the exit code.
extern "C" int ombrix_desktop_main(ombrix::startup::DesktopStart* start);
