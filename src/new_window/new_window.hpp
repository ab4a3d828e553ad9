#pragma once
// Windows other than the packaged `main` one: their labels from one process-wide counter, their
// creation from a copy of the first window record, and their size, taken from the size saved for
// `main` in the window-state file, capped to the monitor's work area and centred in it.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "framework/invoke.hpp"
#include "framework/plugins/window_state/window_state.hpp"
#include "src/common/window_state.hpp"

namespace ombrix::framework {
class App;
class Window;
}  // namespace ombrix::framework

namespace ombrix::new_window {

using common::LogLocation;

// Window-state flags of the window-state plugin's restore.
inline constexpr std::uint32_t kRestoreSize = 1;
inline constexpr std::uint32_t kRestorePosition = 2;
inline constexpr std::uint32_t kRestoreMaximized = 4;
inline constexpr std::uint32_t kRestoreAll = kRestoreSize | kRestorePosition | kRestoreMaximized;

// The window-state plugin as the program uses it: every window saved under `main`'s key, and no
// window restored by the plugin on its own. The setup hook restores `main` with every flag and each
// new window is sized from `main`'s saved size, so a saved position never reaches a new window.
plugins::window_state::Config window_state_config();

// The one process-wide counter that numbers both window-<n> and source-window-<n>; starts at 1 and
// never hands out a number twice within a run.
class WindowCounter {
public:
    std::uint32_t next() { return m_next.fetch_add(1); }

private:
    std::atomic<std::uint32_t> m_next{1};
};

// "window-<n>", or "source-window-<n>" for a window opened for a dragged-out source.
enum class WindowKind { Empty, Source };
std::string window_label(WindowKind kind, std::uint32_t number);

// Maps every label to `main`: all windows share the saved geometry of `main`.
std::string window_state_label(std::string_view label);

struct SavedSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const SavedSize&, const SavedSize&) = default;
};

// The work area of a monitor (the monitor less the panels), in physical pixels.
struct WorkArea {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

struct PhysicalRect {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

// The saved size of `main` in the window-state file's text: none when the file is unusable (not a JSON
// object of records with `width` and `height`, or an array [width, height], each an unsigned 32-bit
// integer), when it has no `main` entry, or when that entry has a width or height of 0.
std::optional<SavedSize> saved_main_size(std::string_view file_text);

// The saved size capped per axis to the work area and centred in it.
PhysicalRect fit_to_work_area(SavedSize saved, WorkArea area);

// The top-left corner of a window dropped at the logical point (x, y): 120 to the left and 60 above.
std::pair<double, double> source_window_corner(double x, double y);

// Creates a window from a copy of the first window record under the next label, storing the log for
// it first. A window that fails to be built leaves no log behind. Answers the label, or the
// framework's error. Any thread; the window work runs on the main thread.
Result<std::string> create_window(framework::App& app, std::optional<LogLocation> log,
                                  std::optional<std::pair<double, double>> position);

// restore: the window-state plugin restores size, position and maximized state (used for `main`).
// Otherwise: the saved size of `main`, capped and centred on the window's monitor, then the saved
// maximized state. Never fails outward. Main thread.
enum class Restore { Saved, SizeOfMain };
void size_window(framework::Window& window, Restore restore);

// The command bodies, run as tasks of the command table: `new_window` answers null, `new_source_window`
// (arguments `x`, `y`) the new label; a failure answers the framework's error text.
framework::Answer new_window(const framework::CommandCall& call);
framework::Answer new_source_window(const framework::CommandCall& call);

}  // namespace ombrix::new_window
