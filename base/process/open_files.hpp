#pragma once
// The limit on open descriptors. The desktop program raises its soft limit to the hard limit at start:
// each body or answer on its way between a page and the host is a descriptor for a while, and the
// common soft limit of 1024 is soon reached. Children get the soft limit back that the program had, as
// programs that keep descriptor sets of a fixed size, or close every possible descriptor, expect.

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>

namespace ombrix::process {

// Raises the soft limit on open descriptors to the hard limit; remembers the soft limit it replaced,
// for children. Answers the soft limit now in force, or none when the system answered no limits.
std::optional<rlim_t> raise_open_file_limit();

// The soft limit that raise_open_file_limit() replaced; none before it ran, or when it changed nothing.
std::optional<rlim_t> replaced_open_file_limit();

// Gives a child the soft limit the program had before it raised its own. A child started by
// posix_spawn runs from its start with the raised limit until this call reaches it, right after the
// spawn; a child that changed its limit, or whose limits may not be changed by this process, is left
// alone. With 0, this process: a child between fork and exec (only system calls are made).
void give_back_open_file_limit(pid_t child);

}  // namespace ombrix::process
