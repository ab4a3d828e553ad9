#pragma once
// The agent socket of a window: its window ID, its path in the private per-user folder, and the
// creation of its listening socket.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/process/unique_fd.hpp"
#include "base/result.hpp"

namespace ombrix::agent::window {

// Every agent socket's name starts with this; the window ID follows.
inline constexpr std::string_view kAgentSocketPrefix = "ombrix-studio-agent-";

// The four bytes as eight lower-case hexadecimal digits, the first byte first.
std::string format_window_id(const std::array<std::uint8_t, 4>& bytes);

// A fresh window ID from the system's random source. A failing source ends the program, since a
// window cannot be named without it.
std::string generate_window_id();

// <folder>/ombrix-studio-agent-<id>.
std::filesystem::path agent_socket_path(const std::filesystem::path& folder, std::string_view id);

// The same in the private per-user folder that the console side and the MCP server search.
Result<std::filesystem::path> agent_socket_path(std::string_view id);

// A listening socket that only its owner can reach.
struct AgentSocket {
    UniqueFd fd;
    std::filesystem::path path;
    // The socket file's identity, so that only our own file is removed when the server ends.
    dev_t device = 0;
    ino_t inode = 0;
};

// Binds and listens on path: non-blocking, close-on-exec, file mode 0600. A file left behind by a
// server that is gone is replaced; a socket on which a server still listens is not, and the creation
// fails with the system's text.
Result<AgentSocket> create_agent_socket(const std::filesystem::path& path);

// Removes the socket file when it still is the one that create_agent_socket made.
void remove_agent_socket_file(const AgentSocket& socket);

}  // namespace ombrix::agent::window
