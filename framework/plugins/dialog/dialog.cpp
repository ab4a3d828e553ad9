/*
 * Checks the JSON arguments of the dialog commands and turns them into plain structs, then derives
 * from these the button labels, the answer to the page, the file-system grants and the starting
 * folder. The readers share small helpers that treat a null value like an absent key and word
 * errors alike. Reading stops at the first bad value, and no partly filled struct is returned.
 * Nothing here keeps state, so the functions depend only on their arguments, apart from
 * start_place, which also looks at the disk.
 */
#include "framework/plugins/dialog/dialog.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ombrix::plugins::dialog {

namespace {

using nlohmann::json;

std::string invalid(std::string_view command, std::string_view key, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string wrong_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", value.type_name(), expected);
}

// Gives null for a missing key, a null value or a holder that is not an object, so callers need a
// single check. The pointer refers into `object` and is valid only as long as that lives
// unchanged.
const json* find(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// An optional text under key; the error names `arg`, the command argument that holds it.
Result<std::optional<std::string>> optional_text(const json& object, std::string_view key, std::string_view command,
                                                 std::string_view arg) {
    auto* value = find(object, key);
    if (!value) return std::optional<std::string>();
    if (!value->is_string()) return fail(invalid(command, arg, wrong_type(*value, "a string")));
    return std::optional<std::string>(value->get<std::string>());
}

// Flags exist only inside `options`, so the error names that argument and puts the flag's own key
// into the cause.
Result<bool> optional_flag(const json& object, std::string_view key, bool fallback, std::string_view command) {
    auto* value = find(object, key);
    if (!value) return fallback;
    if (!value->is_boolean()) return fail(invalid(command, "options", fmt::format("`{}`: {}", key, wrong_type(*value, "a boolean"))));
    return value->get<bool>();
}

// No filters give an empty list. One malformed filter fails the whole call, while an empty
// `extensions` array is accepted.
Result<std::vector<Filter>> read_filters(const json& options, std::string_view command) {
    std::vector<Filter> filters;
    auto* value = find(options, "filters");
    if (!value) return filters;
    auto bad = [&](std::string_view cause) { return fail(invalid(command, "options", fmt::format("`filters`: {}", cause))); };
    if (!value->is_array()) return bad(wrong_type(*value, "a sequence"));
    for (const auto& item : *value) {
        if (!item.is_object()) return bad(wrong_type(item, "a map"));
        auto name = item.find("name");
        auto extensions = item.find("extensions");
        if (name == item.end() || !name->is_string()) return bad("missing field `name`");
        if (extensions == item.end() || !extensions->is_array()) return bad("missing field `extensions`");
        Filter filter{name->get<std::string>(), {}};
        for (const auto& extension : *extensions) {
            if (!extension.is_string()) return bad(wrong_type(extension, "a string"));
            filter.extensions.push_back(extension.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

}  // namespace

Result<MessageArgs> read_message_args(const json& args, std::string_view command) {
    MessageArgs out;
    auto* message = find(args, "message");
    // A null message ends here as well, reported as missing; an empty text passes.
    if (!message) return fail(invalid(command, "message", fmt::format("command {} missing required key message", command)));
    if (!message->is_string()) return fail(invalid(command, "message", wrong_type(*message, "a string")));
    out.message = message->get<std::string>();
    out.title = TRY(optional_text(args, "title", command, "title"));
    out.ok_label = TRY(optional_text(args, "okLabel", command, "okLabel"));
    out.cancel_label = TRY(optional_text(args, "cancelLabel", command, "cancelLabel"));

    // An absent kind keeps the struct's default, Info. The names are matched exactly, so "Warning"
    // is refused while "warning" is accepted.
    if (auto kind = TRY(optional_text(args, "kind", command, "kind"))) {
        if (*kind == "info") out.kind = MessageKind::Info;
        else if (*kind == "warning") out.kind = MessageKind::Warning;
        else if (*kind == "error") out.kind = MessageKind::Error;
        else return fail(invalid(command, "kind", fmt::format("unknown variant `{}`, expected one of `info`, `warning`, `error`", *kind)));
    }
    // Unlike the kinds, these names start with a capital; absent means a single Ok button.
    if (auto buttons = TRY(optional_text(args, "buttons", command, "buttons"))) {
        if (*buttons == "Ok") out.buttons = Buttons::Ok;
        else if (*buttons == "OkCancel") out.buttons = Buttons::OkCancel;
        else if (*buttons == "YesNo") out.buttons = Buttons::YesNo;
        else return fail(invalid(command, "buttons", fmt::format("unknown variant `{}`, expected one of `Ok`, `OkCancel`, `YesNo`", *buttons)));
    }
    return out;
}

Result<FileArgs> read_file_args(const json& args, std::string_view command) {
    FileArgs out;
    auto* options = find(args, "options");
    // Without options the struct's defaults stand, the same values as the fallbacks passed to
    // optional_flag below. Keep the two in step.
    if (!options) return out;
    if (!options->is_object()) return fail(invalid(command, "options", wrong_type(*options, "a map")));
    // The last argument is "options" because errors name the command's argument, not the key
    // inside it.
    out.title = TRY(optional_text(*options, "title", command, "options"));
    out.default_path = TRY(optional_text(*options, "defaultPath", command, "options"));
    out.filters = TRY(read_filters(*options, command));
    out.multiple = TRY(optional_flag(*options, "multiple", false, command));
    out.directory = TRY(optional_flag(*options, "directory", false, command));
    out.recursive = TRY(optional_flag(*options, "recursive", false, command));
    out.can_create_directories = TRY(optional_flag(*options, "canCreateDirectories", true, command));
    return out;
}

std::string accept_label(const MessageArgs& args) {
    // A given label wins even when it is empty; the default depends on the button set only when no
    // label was sent.
    if (args.ok_label) return *args.ok_label;
    return args.buttons == Buttons::YesNo ? "Yes" : "Ok";
}

std::string decline_label(const MessageArgs& args) {
    if (args.cancel_label) return *args.cancel_label;
    return args.buttons == Buttons::YesNo ? "No" : "Cancel";
}

json open_answer(const FileArgs& args, const std::vector<std::string>& chosen) {
    // An empty choice stands for a cancelled dialog and must be caught before front() is called,
    // which needs at least one element.
    if (chosen.empty()) return nullptr;
    // With `multiple` a single choice is still a list: /a is answered as ["/a"], and without it as
    // "/a".
    if (args.multiple) return chosen;
    return chosen.front();
}

std::vector<fs::Grant> grants_for_open(const FileArgs& args, const std::vector<std::string>& chosen) {
    // One kind applies to the whole choice. `recursive` counts only together with `directory`; for
    // files it has no effect.
    auto kind = !args.directory ? fs::Grant::Kind::File : args.recursive ? fs::Grant::Kind::Tree : fs::Grant::Kind::Directory;
    std::vector<fs::Grant> grants;
    for (const auto& path : chosen) grants.push_back({path, kind});
    return grants;
}

StartPlace start_place(const std::optional<std::string>& default_path) {
    if (!default_path || default_path->empty()) return {};
    std::filesystem::path path(*default_path);
    std::error_code error;
    // An existing folder is used whole. This test comes before the split, or /home/u would become
    // the folder /home and the name u. The error code keeps a failed lookup from throwing; the
    // path is then split as a file path.
    if (std::filesystem::is_directory(path, error)) return {*default_path, std::nullopt};
    StartPlace place;
    // Only an absolute path yields a folder: /home/u/notes.txt gives the folder /home/u and the
    // name notes.txt, while docs/notes.txt gives just the name.
    if (path.has_parent_path() && path.is_absolute()) place.folder = path.parent_path().string();
    // A path that ends in a slash has no file name, so a missing /new/dir/ gives the folder
    // /new/dir and no name.
    if (path.has_filename()) place.name = path.filename().string();
    return place;
}

}  // namespace ombrix::plugins::dialog
