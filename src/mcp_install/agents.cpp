/*
 * Finds the agents' programs on PATH and registers this program's MCP server with them. An install
 * puts the program path into the form an agent takes (plain arguments, a JSON argument or a link),
 * then runs a child process whose outcome becomes the result. PATH comes in as an argument, so the
 * lookup of the link opener and the child processes use the same value.
 */
#include "src/mcp_install/agents.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/base64/base64.hpp"
#include "base/json/json.hpp"
#include "base/json/record.hpp"
#include "base/os_error.hpp"
#include "base/process/process.hpp"
#include "base/utf8/utf8.hpp"

namespace ombrix::mcp_install {

namespace {

struct AgentInfo {
    std::string_view id;
    std::string_view display_name;
    std::string_view command;
};

// Indexed by the number of the enum value, so the rows must stay in the order of CodingAgent; a
// row out of place would give an agent another one's id and command.
constexpr std::array<AgentInfo, 5> kAgentInfo = {{
    {"claude-code", "Claude Code", "claude"},
    {"codex", "Codex", "codex"},
    {"antigravity-cli", "Antigravity CLI", "agy"},
    {"vs-code", "VS Code", "code"},
    {"cursor", "Cursor", "cursor"},
}};

const AgentInfo& info(CodingAgent agent) { return kAgentInfo[static_cast<std::size_t>(agent)]; }

// The editor's handler of MCP install links.
constexpr std::string_view kCursorLinkHost = "anysphere.cursor-deeplink";

// The desktop's opener of links, which hands a link to the handler registered for its scheme.
constexpr std::string_view kLinkOpener = "xdg-open";

// Unicode White_Space characters, as the bytes of their UTF-8 form.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",
    " ",            "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Repeats the whole list until a pass removes nothing, since one removal can uncover a character
// tested earlier. For "\n\t x" the first pass takes the newline, the second the tab and the space,
// and the third ends the loop. The result is a view into `text`.
std::string_view trim_white_space(std::string_view text) {
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        for (std::string_view space : kWhiteSpace) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                trimmed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                trimmed = true;
            }
        }
    }
    return text;
}

// `stat` follows symbolic links, so a link to a program counts. The test for a regular file is
// needed because folders usually carry the execute permission too.
bool is_executable_file(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

// Runs one program to its end (or to the limit) and turns its outcome into the install result: a
// failing program's own words are the error text.
Status run_program(std::string_view program, std::vector<std::string> args, std::string_view path_value,
                   std::chrono::milliseconds limit) {
    process::Command command;
    command.program = std::string(program);
    command.args = std::move(args);
    command.environment.set("PATH", std::string(path_value));
    // A program that asks a question reads the end of input at once instead of waiting for an
    // answer nobody can give.
    command.in = process::Stdio::Null;
    auto output = process::run_collect(std::move(command), limit);
    if (!output) return fail(output.error());
    // Tested before the exit status, so that a run cut off by the limit is reported as such:
    // 120000 ms reads as "120 seconds".
    if (output->timed_out) {
        return fail(std::string(program) + " didn't finish within " + std::to_string(limit.count() / 1000) +
                    " seconds");
    }
    if (output->status.success()) return {};
    // Standard output is used only when the error output is empty. If both are empty, the error
    // text is empty as well.
    const std::string& words = output->err.empty() ? output->out : output->err;
    // The trimmed view is copied within this expression, before the text it points into is gone.
    return fail(std::string(trim_white_space(utf8::to_lossy(words))));
}

}  // namespace

std::string_view agent_id(CodingAgent agent) { return info(agent).id; }
std::string_view display_name(CodingAgent agent) { return info(agent).display_name; }
std::string_view command_name(CodingAgent agent) { return info(agent).command; }

// Without a value the id is read as a plain string, "codex"; with one it becomes an object such as
// {"codex": null}, and the record reader decides whether that value is allowed.
Result<CodingAgent> parse_agent_id(std::string_view id, const nlohmann::json* value) {
    nlohmann::json form = value ? nlohmann::json::object({{std::string(id), *value}}) : nlohmann::json(id);
    return json::from_value<CodingAgent>(form);
}

std::string read_path_value() {
    // Copied at once, because a later change to the environment may invalidate the pointer.
    const char* value = std::getenv("PATH");
    return value ? std::string(value) : std::string();
}

// With "/usr/bin::/opt/" and the command "code" it tries "/usr/bin/code", skips the empty entry
// and then tries "/opt/code".
std::optional<std::string> find_on_path(std::string_view command, std::string_view path_value) {
    while (true) {
        std::size_t end = path_value.find(':');
        std::string_view entry = path_value.substr(0, end);
        if (!entry.empty()) {
            std::string candidate(entry);
            if (!candidate.ends_with('/')) candidate += '/';
            candidate += command;
            if (is_executable_file(candidate)) return candidate;
        }
        // Must come before the next step: npos + 1 wraps to 0, which would remove nothing and
        // repeat the last entry for ever.
        if (end == std::string_view::npos) return std::nullopt;
        path_value.remove_prefix(end + 1);
    }
}

std::optional<std::string> program_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    // The kernel still names a file that was deleted since the start, with " (deleted)" after it;
    // asking for the file itself tells whether it is still there.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    // The path ends up in JSON, which needs valid UTF-8, while a Linux path may hold any bytes.
    return utf8::to_lossy(path.string());
}

nlohmann::json mcp_config_json(std::string_view program_path) {
    nlohmann::json entry = nlohmann::json::object();
    entry["command"] = std::string(program_path);
    entry["args"] = nlohmann::json::array({"mcp"});
    return entry;
}

std::string percent_escape(std::string_view text, char character, std::string_view escape) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == character) out += escape;
        else out += c;
    }
    return out;
}

std::string cursor_install_link(std::string_view program_path) {
    std::string encoded = base64::encode(json::write(mcp_config_json(program_path)));
    // These three Base64 characters have meanings of their own in a query string. "+/8=" becomes
    // "%2B%2F8%3D"; no escape contains a character replaced by another call, so the order of the
    // calls doesn't matter.
    encoded = percent_escape(encoded, '+', "%2B");
    encoded = percent_escape(encoded, '/', "%2F");
    encoded = percent_escape(encoded, '=', "%3D");
    return "cursor://" + std::string(kCursorLinkHost) + "/mcp/install?name=" + std::string(kServerName) +
           "&config=" + encoded;
}

// The "--" ends the agent's own options, so what follows is taken as the server's command line.
// The last "mcp" is the argument with which the agent will start this program.
std::vector<std::string> install_arguments(CodingAgent agent, std::string_view program_path) {
    std::string server(kServerName), path(program_path);
    switch (agent) {
        case CodingAgent::ClaudeCode: return {"mcp", "add", "--scope", "user", server, "--", path, "mcp"};
        case CodingAgent::Codex: return {"mcp", "add", server, "--", path, "mcp"};
        case CodingAgent::AntigravityCli: return {"mcp", "add", server, path, "mcp"};
        case CodingAgent::VsCode: {
            // The whole registration is one JSON argument: the common entry with the name and the
            // transport type added.
            nlohmann::json entry = mcp_config_json(program_path);
            entry["name"] = server;
            entry["type"] = "stdio";
            return {"--add-mcp", json::write(entry)};
        }
        // Cursor is registered through a link, so there is no argument list to give.
        case CodingAgent::Cursor: return {};
    }
    return {};
}

// For Cursor `command_file` is not used. `limit` applies to each run separately, so Claude Code,
// with its removal and its add, may take up to twice as long.
Status build_agent_install(CodingAgent agent, std::string_view command_file, std::string_view program_path,
                           std::string_view path_value, std::chrono::milliseconds limit) {
    if (agent == CodingAgent::Cursor) {
        auto opener = find_on_path(kLinkOpener, path_value);
        // A missing link opener is reported with the system's text for a file that doesn't exist.
        if (!opener) return fail(os_text(ENOENT));
        return run_program(*opener, {cursor_install_link(program_path)}, path_value, limit);
    }
    if (agent == CodingAgent::ClaudeCode) {
        // An earlier registration would make the add fail; whether the removal worked doesn't matter.
        (void)run_program(command_file, {"mcp", "remove", "--scope", "user", std::string(kServerName)},
                          path_value, limit);
    }
    return run_program(command_file, install_arguments(agent, program_path), path_value, limit);
}

}  // namespace ombrix::mcp_install
