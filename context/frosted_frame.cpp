/*
 * Decides from a build number whether the frosted frame is on; the window records and page lines
 * are then shaped by that answer alone.
 */
#include "context/frosted_frame.hpp"

namespace ombrix::context {

// An absent number answers false; 22621 answers true and 22620 false.
bool frosted_frame(std::optional<std::uint32_t> build_number) {
    return build_number && *build_number >= kFrostedFrameBuild;
}

void adapt_window_records(std::vector<WindowRecord>& records, bool frosted) {
    if (!frosted) return;
    for (auto& record : records) {
        record.transparent = true;
        record.effects = WindowEffects{{WindowEffect::Mica}, std::nullopt, std::nullopt};
    }
}

std::vector<std::string> page_lines(bool frosted) {
    std::vector<std::string> lines{"\nwindow.__OMBRIX_CAPTURE__ = true;"};
    if (frosted) lines.emplace_back("\nwindow.__OMBRIX_FROSTED_FRAME__ = true;");
    return lines;
}

}  // namespace ombrix::context
