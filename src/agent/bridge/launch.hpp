#pragma once
// Starting the desktop program from the console when no window is open.

#include <string>

#include "base/result.hpp"

namespace ombrix::agent::bridge {

// Starts this executable without arguments as a detached desktop program: its own session, the
// standard streams on /dev/null, no other inherited descriptors, never waited for (it is reaped by
// the system once the console process is gone, and never left as a zombie of ours).
Status start_desktop_program();

// Starts `program` without arguments in the same detached way.
Status start_detached(const std::string& program);

}  // namespace ombrix::agent::bridge
