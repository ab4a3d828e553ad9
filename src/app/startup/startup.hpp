#pragma once
// The program's entry: builds the application context, starts crash reporting and lets the
// command-line front choose the role. The console roles run here to their end; the desktop role is
// handed to the desktop part, which is loaded only then, so that a console role never loads the GUI
// libraries.

#include <string>

#include "base/result.hpp"
#include "src/app/startup/desktop_start.hpp"

namespace ombrix::app::startup {

// Finds the desktop part's entry, or says why it can't.
using DesktopLoader = Result<DesktopMain> (*)();

// The installed program's loader: the desktop part is the private shared object kDesktopPart in the
// folder lib/ombrix beside the executable's own folder (the same layout in the build tree and in an
// install prefix), loaded with every symbol bound at once. Fails with
// "couldn't load the desktop part: <reason>".
Result<DesktopMain> load_desktop_part();

// The part's file name and where it lies relative to the executable's folder.
inline constexpr const char* kDesktopPart = "libombrix-desktop.so";
inline constexpr const char* kDesktopPartFolder = "../lib/ombrix";

// Runs on the main thread for every role and answers the process's exit code: the console roles'
// code, or the event loop's once the last window has closed. A failure before the loop, a desktop
// part that can't be loaded included, writes one line on standard error and ends the process with
// exit code 101.
int run_application(int argc, char** argv, DesktopLoader load_desktop = load_desktop_part);

}  // namespace ombrix::app::startup
