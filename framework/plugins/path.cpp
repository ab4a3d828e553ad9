/*
 * Builds the `path` plugin as a table from command names to handlers. Each handler reads its
 * arguments from the call, passes them to a path helper and answers with the Result; a bad
 * argument leaves early through TRY and reaches the page by the same route as a helper's failure.
 */
#include "framework/path.hpp"

#include "framework/plugins/plugins.hpp"

namespace ombrix::framework {

namespace {

using namespace plugin_args;

// Turns a function from a call to a Result into a command that answers before it returns. The body
// is copied into the closure, so a temporary lambda may be passed.
template <class F>
PluginCommand answering(F body) {
    return [body](PluginCall& c) { c.call.answer_result(body(c)); };
}

Result<std::string> resolve_directory(PluginCall& c) {
    auto* value = TRY(required(c, "directory"));
    // A number written with a fraction, such as 1.0, is refused too, since JSON keeps it as a
    // float.
    if (!value->is_number_integer())
        return fail(invalid(c, "directory", fmt::format("invalid type: {}, expected an integer", value->type_name())));
    auto directory = base_directory_from_number(value->get<long long>());
    if (!directory) return fail(invalid(c, "directory", fmt::format("unknown base directory {}", value->get<long long>())));
    auto folder = TRY(base_directory(*directory, c.app.info().identifier));
    auto path = TRY(optional_text(c, "path"));
    // An absent, null or empty path answers the folder itself; appending an empty path would leave
    // a trailing slash.
    return normalize_path(path && !path->empty() ? (folder / *path).string() : folder.string());
}

}  // namespace

Plugin path_plugin() {
    Plugin plugin;
    plugin.key = "path";
    plugin.commands = {
        {"resolve_directory", answering(resolve_directory)},
        {"resolve", answering([](PluginCall& c) -> Result<std::string> { return resolve_paths(TRY(texts(c, "paths"))); })},
        {"normalize", answering([](PluginCall& c) -> Result<std::string> { return normalize_path(TRY(text(c, "path"))); })},
        {"join", answering([](PluginCall& c) -> Result<std::string> { return join_paths(TRY(texts(c, "paths"))); })},
        {"dirname", answering([](PluginCall& c) -> Result<std::string> { return dirname_of(TRY(text(c, "path"))); })},
        {"extname", answering([](PluginCall& c) -> Result<std::string> { return extname_of(TRY(text(c, "path"))); })},
        {"basename", answering([](PluginCall& c) -> Result<std::string> {
             auto path = TRY(text(c, "path"));
             auto ext = TRY(optional_text(c, "ext"));
             // The view points into `ext`, which outlives the call.
             return basename_of(path, ext ? std::optional<std::string_view>(*ext) : std::nullopt);
         })},
        {"is_absolute", answering([](PluginCall& c) -> Result<bool> { return TRY(text(c, "path")).starts_with('/'); })},
    };
    return plugin;
}

}  // namespace ombrix::framework
