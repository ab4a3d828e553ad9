#pragma once
// The clipboard-manager plugin's arguments, apart from GTK. Pages may only write text; the GTK
// clipboard itself is reached in host/, on the main thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace ombrix::plugins::clipboard {

struct WriteTextArgs {
    std::string text;
    // A label the page may give the entry; the desktop clipboard has nowhere to show it.
    std::optional<std::string> label;
};

// Failures carry the framework's invalid-args text for `command`.
Result<WriteTextArgs> read_write_text_args(const nlohmann::json& args, std::string_view command);

}  // namespace ombrix::plugins::clipboard
