#pragma once
// Where the windows' agent sockets live: the private per-user folder that the desktop program and the
// console side find the same way.

#include <string>

#include "base/result.hpp"

namespace ombrix::agent::bridge {

// The agent socket name prefix; a window's socket is this prefix followed by its window ID.
inline constexpr std::string_view kAgentSocketPrefix = "ombrix-studio-agent-";

// The private per-user folder (owner-only, checked), created when missing.
Result<std::string> private_socket_folder();

}  // namespace ombrix::agent::bridge
