#pragma once
// The coding agents that can start this program's MCP server: which they are, how their command is
// found on PATH, and how the server is registered with one of them.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace ombrix::mcp_install {

// In the order of every list of agents and every loop over them.
enum class CodingAgent { ClaudeCode, Codex, AntigravityCli, VsCode, Cursor };

inline constexpr std::array kCodingAgents = {CodingAgent::ClaudeCode, CodingAgent::Codex,
                                             CodingAgent::AntigravityCli, CodingAgent::VsCode,
                                             CodingAgent::Cursor};

// The ids are the agents' JSON form; the record reader reads them from a string or from an object
// whose one key is the id and whose value is null.
constexpr std::array<std::pair<std::string_view, CodingAgent>, 5> json_variants(CodingAgent) {
    return {{{"claude-code", CodingAgent::ClaudeCode},
             {"codex", CodingAgent::Codex},
             {"antigravity-cli", CodingAgent::AntigravityCli},
             {"vs-code", CodingAgent::VsCode},
             {"cursor", CodingAgent::Cursor}}};
}

std::string_view agent_id(CodingAgent agent);
std::string_view display_name(CodingAgent agent);
// The base name of the agent's command-line program.
std::string_view command_name(CodingAgent agent);

// The name under which the MCP server is registered with every agent.
inline constexpr std::string_view kServerName = "ombrix";

// How long one run of an agent's program (or of the link opener) may take before it is killed and
// counted as failed, so that a program that hangs cannot hold the installer up for ever.
inline constexpr std::chrono::milliseconds kAgentRunLimit{120'000};

// Reads an agent id, with the value that stood beside it when it came as the one key of an object.
Result<CodingAgent> parse_agent_id(std::string_view id, const nlohmann::json* value = nullptr);

// The PATH of this process; unset reads as the empty text.
std::string read_path_value();

// The first "<folder>/<command>" that is an executable file, for the folders of `path_value` in
// order. Empty entries are skipped: they would name the working folder, where anyone who controls
// it could plant a program of that name.
std::optional<std::string> find_on_path(std::string_view command, std::string_view path_value);

// The full path of this program's executable file, or none when the system can't say or the file is
// gone.
std::optional<std::string> program_path();

// The server entry {"args":["mcp"],"command":<program path>}.
nlohmann::json mcp_config_json(std::string_view program_path);

// `text` with every `character` replaced by `escape`.
std::string percent_escape(std::string_view text, char character, std::string_view escape);

// The link that asks the Cursor editor to add the server.
std::string cursor_install_link(std::string_view program_path);

// The arguments that register the server with an agent whose program is run.
std::vector<std::string> install_arguments(CodingAgent agent, std::string_view program_path);

// Registers the server with one agent: runs its program found at `command_file` (with PATH set to
// `path_value`) and waits for it, or for Cursor hands the link to the desktop's default handler.
Status build_agent_install(CodingAgent agent, std::string_view command_file, std::string_view program_path,
                           std::string_view path_value, std::chrono::milliseconds limit = kAgentRunLimit);

}  // namespace ombrix::mcp_install
