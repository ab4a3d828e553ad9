/*
 * Turns the JSON arguments of a write-text call into a checked struct, or into an error text that
 * names the command, the key and the cause. The text is required, while the label may be absent or
 * null.
 */
#include "framework/plugins/clipboard/clipboard.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ombrix::plugins::clipboard {

Result<WriteTextArgs> read_write_text_args(const nlohmann::json& args, std::string_view command) {
    auto invalid = [&](std::string_view key, std::string_view cause) {
        return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause));
    };
    WriteTextArgs out;
    auto text = args.is_object() ? args.find("text") : args.end();
    // This check must come first, as the later lookups rely on an object.
    if (!args.is_object() || text == args.end())
        return invalid("text", fmt::format("command {} missing required key text", command));
    // A null text is present but not a string, so it fails here.
    if (!text->is_string()) return invalid("text", fmt::format("invalid type: {}, expected a string", text->type_name()));
    out.text = text->get<std::string>();
    if (auto label = args.find("label"); label != args.end() && !label->is_null()) {
        if (!label->is_string()) return invalid("label", fmt::format("invalid type: {}, expected a string", label->type_name()));
        out.label = label->get<std::string>();
    }
    return out;
}

}  // namespace ombrix::plugins::clipboard
