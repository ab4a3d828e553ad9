#pragma once
// The frosted frame: a translucent window backdrop that only newer builds of another desktop system
// draw. The decision and the edits it makes are pure functions of the build number, so they are
// tested here, although on this system the build number is absent and the frame is never on.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/config.hpp"

namespace ombrix::context {

// The first build that draws the frosted frame.
inline constexpr std::uint32_t kFrostedFrameBuild = 22621;

// The build number of the system that draws the frame; this system has none.
inline std::optional<std::uint32_t> frosted_frame_build_number() { return std::nullopt; }

// True when the build number is present and at least kFrostedFrameBuild.
bool frosted_frame(std::optional<std::uint32_t> build_number);

// With the frame on, every record becomes transparent with the single effect Mica (no colour, no
// radius); with it off the records stay as packaged.
void adapt_window_records(std::vector<WindowRecord>& records, bool frosted);

// The lines appended to every page's initialization script, in order: the capture flag always,
// then the frosted-frame flag when the frame is on. Each begins with a line break.
std::vector<std::string> page_lines(bool frosted);

}  // namespace ombrix::context
