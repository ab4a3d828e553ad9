#pragma once
// The program's entry: builds the application context, starts crash reporting, lets the command-line
// front choose the role, and for the desktop role assembles the application and runs its event loop.

namespace ombrix::startup {

// Runs on the main thread for every role and answers the process's exit code: the console roles'
// code, or the event loop's once the last window has closed. A failure before the loop writes one
// line on standard error and ends the process with exit code 101.
int run_application(int argc, char** argv);

}  // namespace ombrix::startup
