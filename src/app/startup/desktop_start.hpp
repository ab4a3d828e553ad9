#pragma once
// What the command-line front hands the desktop part once it has chosen the desktop role. The front
// and the part each carry a C++ runtime of their own, so the record is plain data with the layout of
// a C struct: no object, allocation or exception of one runtime reaches the other. The part makes
// its own copy of the application context from the same packaged data, adapted by `frosted`.

#include "src/app/crash_report/crash_report.hpp"

namespace ombrix::app::startup {

// The kind of the log named on the command line.
enum class DesktopLog : int { none = 0, path = 1, url = 2 };

struct DesktopStart {
    int argc = 0;
    char** argv = nullptr;
    bool frosted = false;             // the frosted-frame decision the front took
    const char* version = nullptr;    // the package version as printed
    DesktopLog log = DesktopLog::none;
    const char* log_text = nullptr;   // the log's path or URL; null without a log
    crash_report::Forward crash;      // the process's crash reporter, which the front runs
};

using DesktopMain = int (*)(const DesktopStart*);

// The name under which the desktop part exports its entry.
inline constexpr const char* kDesktopEntry = "ombrix_desktop_main";

}  // namespace ombrix::app::startup

// The desktop part's entry: assembles the application and runs its event loop; answers the exit code.
// Nothing is thrown out of it: an uncaught exception inside ends the process as a crash.
extern "C" int ombrix_desktop_main(const ombrix::app::startup::DesktopStart* start) noexcept;
