#pragma once
// The process's own standard descriptors: made safe to have before anything else is opened, and
// written to without ever waiting for, or failing with, whatever they lead to.

#include <string_view>

namespace ombrix::process {

// Opens each of the descriptors 0, 1 and 2 that is closed on /dev/null, so that nothing the process
// opens later (its X server connection, a socket, a file) takes one of those numbers and receives what
// is written to standard output or error; and lets a write to a pipe whose reader has gone fail (EPIPE)
// instead of ending the process with SIGPIPE. Called first thing at start, before any other open.
void prepare_standard_streams();

// Whether the standard descriptor (0, 1 or 2) was closed when prepare_standard_streams ran: it stands on
// /dev/null only so that nothing else takes its number, and a role that speaks a protocol over it (the
// MCP server) still finds it closed.
bool closed_at_start(int fd);

// Writes text of the program's own (a line ending in "\n") to standard error as far as it goes at once,
// and drops the rest: a full disk, a closed pipe or a reader that does not read never holds up, fails or
// ends the writer. Any thread.
void write_error_text(std::string_view text);

}  // namespace ombrix::process
