#pragma once
// The window-state store: size, position and maximized state of windows, saved under a state key
// (the window's label after the program's mapping) to ".window-state.json" in the app config folder,
// and handed back for restoring with the flags the caller gives. The file is one JSON object from
// state key to record; every record holds at least `width` and `height`, which other parts of the
// program read back directly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ombrix::plugins::window_state {

inline constexpr std::string_view kFileName = ".window-state.json";

// Which properties are saved and restored.
enum StateFlags : std::uint32_t {
    kSize = 1,
    kPosition = 2,
    kMaximized = 4,
    kAll = kSize | kPosition | kMaximized,
};

struct Config {
    std::uint32_t flags = kAll;
    // Whether the plugin restores a window by itself when it is created; a program that sizes every
    // window itself turns it off.
    bool restore_on_create = true;
    // Labels whose windows are not restored by the plugin itself when they are created.
    std::set<std::string, std::less<>> skip_initial_restore;
    // Maps a window label to the key it is saved under; the label itself when unset.
    std::function<std::string(std::string_view)> map_label;
    std::string file_name = std::string(kFileName);

    std::string state_key(std::string_view label) const { return map_label ? map_label(label) : std::string(label); }
};

// A window as it is observed, in physical pixels. While maximized, its size and position are the
// maximized ones; the store keeps the ones from before.
struct Observed {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool maximized = false;
    bool minimized = false;
    bool visible = true;
};

struct Saved {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool maximized = false;
    bool visible = true;
    friend bool operator==(const Saved&, const Saved&) = default;
};

// What to apply to a window, as far as the flags and the saved record allow.
struct Restore {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    std::optional<std::pair<std::int32_t, std::int32_t>> position;
    bool maximize = false;
    friend bool operator==(const Restore&, const Restore&) = default;
};

struct Rect {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

class WindowStateStore {
public:
    // The records of the file; a missing, unreadable or malformed file, or a malformed record, counts
    // as no record, so a broken file never keeps a window from opening.
    static WindowStateStore load(const std::filesystem::path& file);

    // Notes a window's state under its key, for the properties the flags name. A minimized window and
    // one of zero size tell nothing and leave the record as it was; a maximized one keeps the size and
    // position from before it was maximized.
    void record(std::string_view key, const Observed& window, std::uint32_t flags);
    // Replaces the file whole, creating its folder when missing.
    Status save(const std::filesystem::path& file) const;

    std::optional<Saved> saved(std::string_view key) const;
    // What to apply for the flags given. A saved position is given only when the window at that place
    // would show on one of the monitors, so a window never comes back where no screen can show it.
    Restore restore(std::string_view key, std::uint32_t flags, const std::vector<Rect>& monitors) const;

private:
    std::map<std::string, Saved, std::less<>> m_records;
};

// The file in the app config folder.
Result<std::filesystem::path> default_file(const Config& config);

}  // namespace ombrix::plugins::window_state
