/*
 * Runs the packaged capability through a small local model of the access check and compares
 * outcome and refusal text for a table of command keys and window labels. In `check`, a command
 * passes when its key is in the allowed map and at least one window pattern matches the label;
 * `glob_matches` does the matching. Denied entries and scopes play no part in this model.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/result.hpp"
#include "context/capability.hpp"

namespace ombrix::context {
namespace {

// Whole-label glob: `*` is any run of characters, anything else stands for itself.
bool glob_matches(std::string_view pattern, std::string_view label) {
    if (pattern.empty()) return label.empty();
    if (pattern.front() == '*') {
        // The bound includes the label's length so that the star can also take everything that is
        // left, or nothing at all: "window-*" against "window-" ends with an empty pattern against
        // an empty label, which matches.
        for (size_t i = 0; i <= label.size(); ++i)
            if (glob_matches(pattern.substr(1), label.substr(i))) return true;
        return false;
    }
    return !label.empty() && label.front() == pattern.front() && glob_matches(pattern.substr(1), label.substr(1));
}

// The check the framework makes of a plugin command from one of the application's own pages, for as
// much of it as this table decides.
Status check(const CapabilityData& c, const std::string& key, std::string_view label) {
    auto entries = c.allowed.find(key);
    bool window_matches = std::ranges::any_of(c.windows, [&](const auto& p) { return glob_matches(p, label); });
    // An unknown key and an unmatched window give the same text, so the message does not tell
    // which of the two refused the command.
    if (entries == c.allowed.end() || !window_matches) return fail(fmt::format("Command {} not allowed by ACL", key));
    return {};
}

TEST(Access, GrantsTheTableToEveryWindowLabelThatWindowCreationGivesOut) {
    struct Case {
        const char* key;
        const char* label;
        bool allowed;
    };
    const Case cases[] = {
        {"plugin:window|show", "main", true},
        {"plugin:window|show", "window-4", true},
        {"plugin:window|show", "source-window-17", true},
        {"plugin:window|show", "window-", true},
        {"plugin:window|show", "source-window-2", true},
        {"plugin:window|show", "preview", false},
        {"plugin:window|show", "main-2", false},
        {"plugin:window|set_size", "main", false},
        {"plugin:window|set_size", "window-1", false},
        {"plugin:fs|read_file", "main", false},
        {"plugin:fs|read_dir", "main", true},
        {"plugin:log|log", "main", false},
        {"plugin:mcp-bridge|list_windows", "main", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} from {}", c.key, c.label));
        auto result = check(capability(), c.key, c.label);
        EXPECT_EQ(result.has_value(), c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(result.error(), fmt::format("Command {} not allowed by ACL", c.key));
        }
    }
}

}  // namespace
}  // namespace ombrix::context
