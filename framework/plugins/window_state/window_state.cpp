/*
 * Remembers window sizes, positions and flags by key, and keeps them in a JSON file. Load builds
 * the store, record merges in what was observed of a window, save writes the store back, and
 * restore turns a record into what should be applied on the monitors present now. Flags select
 * which properties record and restore handle. Damaged or missing input costs the affected records
 * or fields, not the whole load.
 */
#include "framework/plugins/window_state/window_state.hpp"


#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/folders/files.hpp"
#include "base/folders/folders.hpp"
#include "base/os_error.hpp"

namespace ombrix::plugins::window_state {

namespace {

// Answers nothing for a missing key, a non-integer such as 1.5, or a value outside T. The range is
// tested in 64 bits before narrowing, so -1 is not turned into a huge unsigned width.
template <class T>
std::optional<T> number(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer()) return std::nullopt;
    auto value = it->get<std::int64_t>();
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(value);
}

bool flag(const nlohmann::json& record, const char* key, bool fallback) {
    auto it = record.find(key);
    return it != record.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// True when the window's top-left quarter overlaps the monitor, so that its title bar can be reached.
bool shows_on(const Rect& monitor, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    // Computed in 64 bits, because x plus a large width can overflow 32. Edges that merely touch
    // do not count: on a monitor starting at 0, an 800-wide window at x = -300 reaches 100 and
    // passes, while at -400 it reaches 0 and fails. The minimum of 1 keeps a 1-pixel window from
    // having an empty quarter.
    std::int64_t left = x, top = y;
    std::int64_t right = left + std::max<std::int64_t>(width / 2, 1), bottom = top + std::max<std::int64_t>(height / 2, 1);
    std::int64_t m_left = monitor.x, m_top = monitor.y;
    std::int64_t m_right = m_left + monitor.width, m_bottom = m_top + monitor.height;
    return left < m_right && right > m_left && top < m_bottom && bottom > m_top;
}

}  // namespace

WindowStateStore WindowStateStore::load(const std::filesystem::path& file) {
    WindowStateStore store;
    auto text = folders::read_file(file);
    if (!text) return store;
    // Parsing without exceptions yields a discarded value for bad input. That is not an object, so
    // the next line answers an empty store.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return store;
    for (const auto& [key, record] : json.items()) {
        if (!record.is_object()) continue;
        auto width = number<std::uint32_t>(record, "width");
        auto height = number<std::uint32_t>(record, "height");
        // A size is required, and a record without one is skipped. The other fields fall back to
        // position 0, 0, not maximized and visible.
        if (!width || !height) continue;
        store.m_records[key] = Saved{*width,
                                     *height,
                                     number<std::int32_t>(record, "x").value_or(0),
                                     number<std::int32_t>(record, "y").value_or(0),
                                     flag(record, "maximized", false),
                                     flag(record, "visible", true)};
    }
    return store;
}

void WindowStateStore::record(std::string_view key, const Observed& window, std::uint32_t flags) {
    // A minimized or empty window has no useful geometry, so the earlier record stays as it is.
    if (window.minimized || window.width == 0 || window.height == 0) return;
    auto it = m_records.find(key);
    Saved saved = it == m_records.end() ? Saved{} : it->second;
    // While maximized, the stored size and position remain those of the normal window, to return
    // to later. A saved 800 x 600 seen maximized at 1920 x 1080 stays 800 x 600 with maximized
    // set. Only a first record takes the maximized geometry, having nothing better.
    if (!window.maximized || it == m_records.end()) {
        if (flags & kSize) saved.width = window.width, saved.height = window.height;
        if (flags & kPosition) saved.x = window.x, saved.y = window.y;
    }
    if (flags & kMaximized) saved.maximized = window.maximized;
    // Stored whatever the flags say, unlike the other properties.
    saved.visible = window.visible;
    // A record always carries a size, since readers of the file need one.
    if (saved.width == 0 || saved.height == 0) saved.width = window.width, saved.height = window.height;
    m_records.insert_or_assign(std::string(key), saved);
}

Status WindowStateStore::save(const std::filesystem::path& file) const {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, saved] : m_records) {
        json[key] = {{"width", saved.width}, {"height", saved.height}, {"x", saved.x},
                     {"y", saved.y},         {"maximized", saved.maximized}, {"visible", saved.visible}};
    }
    std::error_code error;
    // Succeeds when the folder already exists, so it can run before each save.
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return fail(fmt::format("failed to create {}: {}", file.parent_path().string(), os_text(error.value())));
    return folders::replace_atomically(file, json.dump());
}

std::optional<Saved> WindowStateStore::saved(std::string_view key) const {
    auto it = m_records.find(key);
    if (it == m_records.end()) return std::nullopt;
    return it->second;
}

// Fills only what the flags ask for and leaves the rest of Restore at its defaults, as it does for
// an unknown key. The position is given only if the saved window would show on one of the
// monitors, so a window last used on a screen that is now unplugged is not placed out of reach.
Restore WindowStateStore::restore(std::string_view key, std::uint32_t flags, const std::vector<Rect>& monitors) const {
    Restore restore;
    auto it = m_records.find(key);
    if (it == m_records.end()) return restore;
    const auto& saved = it->second;
    if (flags & kSize) restore.size = {saved.width, saved.height};
    if (flags & kPosition) {
        for (const auto& monitor : monitors) {
            // Uses the saved size even when kSize is not requested, since the check needs an
            // extent.
            if (shows_on(monitor, saved.x, saved.y, saved.width, saved.height)) {
                restore.position = {saved.x, saved.y};
                break;
            }
        }
    }
    if (flags & kMaximized) restore.maximize = saved.maximized;
    return restore;
}

Result<std::filesystem::path> default_file(const Config& config) { return TRY(folders::config_folder()) / config.file_name; }

}  // namespace ombrix::plugins::window_state
