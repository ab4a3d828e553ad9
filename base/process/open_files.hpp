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

// The limits a child gets in place of this process's own: the soft limit the program had before it
// raised its own (never above the hard limit), which the child sets before it executes its program.
// None when nothing was raised, and the child keeps what it inherits.
std::optional<struct rlimit> open_file_limit_for_children();

}  // namespace ombrix::process
