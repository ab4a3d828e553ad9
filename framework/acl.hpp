#pragma once
// The command access check: which page may call which framework or plugin command, and with which
// scopes. The capability data comes from the packaged context; this is only the mechanism.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace ombrix::framework {

// A glob over a whole label: `*` stands for any run of characters (possibly empty); every other
// character stands for itself. Compiled once, when the capability is built.
class LabelPattern {
public:
    static Result<LabelPattern> create(std::string_view pattern);
    bool matches(std::string_view label) const;
    const std::string& text() const { return m_text; }

private:
    explicit LabelPattern(std::string text, std::vector<std::string> parts)
        : m_text(std::move(text)), m_parts(std::move(parts)) {}
    std::string m_text;
    std::vector<std::string> m_parts;  // the literal runs between the stars
};

struct Scope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct ResolvedEntry {
    // Local entries fit only the application's own pages; a remote entry fits pages whose URL matches
    // remote_url (the same glob as for labels).
    bool local = true;
    std::string remote_url;
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    std::optional<std::uint64_t> scope_id;
};

struct ResolvedCapability {
    std::map<std::string, std::vector<ResolvedEntry>> allowed;
    std::map<std::string, std::vector<ResolvedEntry>> denied;
    std::map<std::uint64_t, Scope> command_scopes;
    std::map<std::string, Scope> global_scopes;
    // Whether the program's own commands are looked up too.
    bool check_app_commands = false;
};

// Who is calling.
struct CallOrigin {
    std::string window_label;
    std::string webview_label;
    bool local = false;  // the page is one of the application's own pages
    std::string url;
};

// What the plugin receives with an allowed call.
struct GrantedScopes {
    std::vector<const Scope*> command_scopes;  // of the matching entries, in entry order
    const Scope* global_scope = nullptr;
};

// A command key split into plugin key and command name ("plugin:window|show" → "window", "show").
struct PluginCommandName {
    std::string_view plugin;
    std::string_view command;
};
std::optional<PluginCommandName> split_plugin_command(std::string_view command);

// Decides one page call. Own commands (no "plugin:" prefix) pass from the application's own pages
// without a lookup; everything else must match an allowed entry, or fails "Command {} not allowed by ACL".
Result<GrantedScopes> check_access(const ResolvedCapability& capability, std::string_view command,
                                   const CallOrigin& origin);

}  // namespace ombrix::framework
