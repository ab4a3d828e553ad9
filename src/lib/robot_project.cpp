#include "src/lib/robot_project.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/json/record.hpp"

#include "base/os_error.hpp"

namespace ombrix::files {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool ends_with_glb(std::string_view path) {
    // Only ASCII letters lower-case to "g", "l" and "b", so comparing the last four bytes without regard
    // to ASCII case gives what full Unicode lower-casing gives.
    if (path.size() < 4) return false;
    std::string_view tail = path.substr(path.size() - 4);
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return tail[0] == '.' && lower(tail[1]) == 'g' && lower(tail[2]) == 'l' && lower(tail[3]) == 'b';
}

// The model's bytes: a raw body as it is, or a JSON array of byte values.
Result<Bytes> model_bytes(const RawRequest& request) {
    if (auto* raw = std::get_if<Bytes>(&request.body)) return *raw;
    return json::from_value<Bytes>(std::get<nlohmann::json>(request.body));
}

// Creates the target's folders and writes the model.
Status save_model_file(const std::string& target, const Bytes& bytes) {
    TRY_STATUS(refuse_nul(target));
    std::filesystem::path parent = std::filesystem::path(target).parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) return fail(os_text(error.value()));
    }
    return replace_file(target, bytes, {});
}

}  // namespace

Status create_robot_config(const CreateRobotConfigArgs& args) {
    return replace_file(join_path(args.folder, "ombrix.jsonc"), as_bytes(args.contents), {.existing = Existing::Fail});
}

Status write_robot_config(const WriteRobotConfigArgs& args) {
    if (args.file != "ombrix.json" && args.file != "ombrix.jsonc") {
        return fail(fmt::format("{} isn't a robot config", args.file));
    }
    return replace_file(join_path(args.folder, args.file), as_bytes(args.contents), {});
}

std::optional<std::string> model_path_below_folder(std::string_view model_path) {
    // Paths from pages are judged in their Windows form too: "\" separates, and a drive, network,
    // device or verbatim prefix is refused like a leading separator.
    if (model_path.empty() || is_separator(model_path[0])) return std::nullopt;
    if (model_path.size() >= 2 && model_path[1] == ':' &&
        ((model_path[0] >= 'a' && model_path[0] <= 'z') || (model_path[0] >= 'A' && model_path[0] <= 'Z'))) {
        return std::nullopt;
    }
    if (!ends_with_glb(model_path)) return std::nullopt;
    std::string rebuilt;
    bool first = true;
    std::size_t start = 0;
    while (start <= model_path.size()) {
        std::size_t end = start;
        while (end < model_path.size() && !is_separator(model_path[end])) ++end;
        std::string_view component = model_path.substr(start, end - start);
        if (component == "..") return std::nullopt;
        if (component == "." && first) return std::nullopt;
        if (!component.empty() && component != ".") {
            if (!rebuilt.empty()) rebuilt.push_back('/');
            rebuilt.append(component);
        }
        first = false;
        start = end + 1;
    }
    return rebuilt;
}

Status write_project_model(const RawRequest& request) {
    std::string folder = TRY(read_request_header(request.headers, "ombrix-folder"));
    std::string file = TRY(read_request_header(request.headers, "ombrix-file"));
    auto below = model_path_below_folder(file);
    if (!below) return fail(fmt::format("{} isn't a model in the project's folder", file));
    Bytes bytes = TRY(model_bytes(request));
    return save_model_file(join_path(folder, *below), bytes);
}

}  // namespace ombrix::files
