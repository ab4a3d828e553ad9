#pragma once
// Window geometry for the program's own window handling: the work area of the monitor a window is on,
// and setting a window's size and position in physical or logical pixels. Main thread only.

#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace ombrix::framework {

// A monitor's work area (the monitor less its panels), in physical pixels.
struct MonitorWorkArea {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

// The work area of the monitor the window is on; none when the display has no monitor for it. Fails
// for a window that has been destroyed.
Result<std::optional<MonitorWorkArea>> current_work_area(Window& window);

// The window's inner size in physical pixels.
Status set_physical_size(Window& window, std::uint32_t width, std::uint32_t height);
// The window's top-left corner in physical pixels.
Status set_physical_position(Window& window, std::int32_t x, std::int32_t y);
// The window's top-left corner in logical pixels; not clamped to any screen.
Status set_logical_position(Window& window, double x, double y);

}  // namespace ombrix::framework
