/*
 * Translates the packaged data into the framework's types. resolved_capability() copies the
 * command maps and scopes, compiling the window patterns on the way, and asset_source() wraps the
 * asset table in the interface that the framework asks for files.
 */
#include "context/framework/access.hpp"

namespace ombrix::context {

Result<framework::ResolvedCapability> resolved_capability(const CapabilityData& data) {
    framework::ResolvedCapability c;
    // One conversion serves both the allowed and the denied map; its Status carries a pattern's
    // failure out to the enclosing function.
    auto convert = [&](const std::map<std::string, std::vector<EntryData>>& from,
                       std::map<std::string, std::vector<framework::ResolvedEntry>>& to) -> Status {
        for (const auto& [key, entries] : from) {
            auto& list = to[key];
            for (const auto& entry : entries) {
                framework::ResolvedEntry resolved{.local = true, .scope_id = entry.scope_id};
                // Compiled anew for each entry: with three window patterns, a command with two
                // entries ends up with six compiled patterns.
                for (const auto& pattern : data.windows) resolved.windows.push_back(TRY(framework::LabelPattern::create(pattern)));
                list.push_back(std::move(resolved));
            }
        }
        return {};
    };
    TRY_STATUS(convert(data.allowed, c.allowed));
    TRY_STATUS(convert(data.denied, c.denied));
    for (const auto& [id, scope] : data.command_scopes) c.command_scopes[id] = {scope.allow, scope.deny};
    for (const auto& [plugin, scope] : data.global_scopes) c.global_scopes[plugin] = {scope.allow, scope.deny};
    c.check_app_commands = data.check_app_commands;
    return c;
}

namespace {

class TableAssets : public framework::AssetSource {
public:
    explicit TableAssets(AssetTable table) : m_table(table) {}

    // find() already falls back to the main page, so null means that not even this could be
    // answered or that the stored stream is damaged. The error text is dropped.
    std::optional<framework::Asset> get(std::string_view path) override {
        auto found = m_table.find(path);
        if (!found) return std::nullopt;
        return framework::Asset{std::move(found->bytes), mime(found->key, found->bytes)};
    }

private:
    // By extension first; a file the extension says nothing about is plain text when its bytes are
    // text, else an octet stream.
    static std::string mime(std::string_view key, const std::vector<std::uint8_t>& bytes) {
        auto by_name = framework::mime_for(key);
        if (by_name != "application/octet-stream") return by_name;
        bool text = std::ranges::none_of(bytes, [](std::uint8_t b) { return b == 0 || (b < 0x20 && b != '\n' && b != '\r' && b != '\t'); });
        return text ? "text/plain" : by_name;
    }

    // A copy of the table is only a pointer, so the table data must outlive this source.
    AssetTable m_table;
};

}  // namespace

std::shared_ptr<framework::AssetSource> asset_source(AssetTable table) { return std::make_shared<TableAssets>(table); }

}  // namespace ombrix::context
