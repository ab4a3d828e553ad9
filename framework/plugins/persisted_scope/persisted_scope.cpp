/*
 * Keeps file-system grants in a JSON file of the form {"grants": [{"kind": "file", "path":
 * "/a"}]}. Attaching loads the file, grants its entries to the scope and then registers a callback
 * that saves the full list whenever the scope reports a grant. Loading is all or nothing: one
 * malformed entry fails the whole file.
 */
#include "framework/plugins/persisted_scope/persisted_scope.hpp"


#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/folders/files.hpp"
#include "base/folders/folders.hpp"
#include "base/os_error.hpp"

namespace ombrix::plugins::persisted_scope {

namespace stdfs = std::filesystem;

namespace {

// Read in both directions, by kind when saving and by name when loading, so a new kind needs a row
// here to survive a restart.
constexpr std::pair<fs::Grant::Kind, std::string_view> kKinds[] = {
    {fs::Grant::Kind::File, "file"}, {fs::Grant::Kind::Directory, "directory"}, {fs::Grant::Kind::Tree, "tree"}};

std::string_view kind_name(fs::Grant::Kind kind) {
    for (auto [k, name] : kKinds)
        if (k == kind) return name;
    return "file";
}

std::string malformed(const stdfs::path& file) { return fmt::format("malformed scope file {}", file.string()); }

}  // namespace

Result<stdfs::path> default_file() { return TRY(folders::data_folder()) / kFileName; }

Result<std::vector<fs::Grant>> load(const stdfs::path& file) {
    std::error_code error;
    if (!stdfs::exists(file, error)) return std::vector<fs::Grant>{};
    auto text = folders::read_file(file);
    if (!text) return fail(fmt::format("failed to read {}: {}", file.string(), text.error()));
    // With exceptions turned off, a syntax error yields a discarded value, which is not an object
    // and so fails the next test.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object() || !json.contains("grants") || !json["grants"].is_array()) return fail(malformed(file));
    std::vector<fs::Grant> grants;
    for (const auto& entry : json["grants"]) {
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() || !entry.contains("kind"))
            return fail(malformed(file));
        // Comparing as JSON values lets a `kind` of another type, such as a number, match nothing
        // instead of throwing.
        auto kind = std::ranges::find(kKinds, entry["kind"], [](auto& pair) { return nlohmann::json(pair.second); });
        if (kind == std::end(kKinds)) return fail(malformed(file));
        grants.push_back({entry["path"].get<std::string>(), kind->first});
    }
    return grants;
}

Status save(const stdfs::path& file, const std::vector<fs::Grant>& grants) {
    auto list = nlohmann::json::array();
    for (const auto& grant : grants) list.push_back({{"kind", kind_name(grant.kind)}, {"path", grant.path}});
    std::error_code error;
    stdfs::create_directories(file.parent_path(), error);
    if (error) return fail(fmt::format("failed to create {}: {}", file.parent_path().string(), os_text(error.value())));
    return folders::replace_atomically(file, nlohmann::json{{"grants", list}}.dump());
}

Status attach(fs::FsScope& scope, const stdfs::path& file) {
    auto kept = load(file);
    // The kept grants go in before the callback below is registered, so restoring them does not
    // make it rewrite the file.
    if (kept) {
        for (const auto& grant : *kept) (void)scope.grant(grant);
    }
    // Saving errors have no caller to reach; the grant itself stands for this run either way.
    scope.on_grant([file](const std::vector<fs::Grant>& all) { (void)save(file, all); });
    // The load error is reported only now, with the callback already in place: after a failure,
    // new grants are still saved.
    if (!kept) return fail(kept.error());
    return {};
}

}  // namespace ombrix::plugins::persisted_scope
