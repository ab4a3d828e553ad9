/*
 * Commands over the per-window maps: a take empties the window's entry, so repeating it answers
 * none until another store.
 */
#include "src/common/window_state.hpp"

#include "base/utf8/utf8.hpp"

namespace ombrix::common {

Result<std::optional<LogLocation>> take_opened_log(OpenedLog& state, const std::string& window_label) {
    auto location = state.take(window_label);
    // Only paths are checked; a URL passes as it is. After this failure a retry answers none.
    if (location && location->kind == LogLocation::Kind::Path && utf8::find_error(location->value)) {
        return fail("JSON error: path contains invalid UTF-8 characters");
    }
    return location;
}

std::optional<std::string> take_opened_link(OpenedLink& state, const std::string& window_label) {
    return state.take(window_label);
}

void set_window_has_source(WindowHasSource& state, const std::string& window_label,
                           const SetWindowHasSourceArgs& args) {
    // False is kept as an entry too, distinct from the none of a window without one.
    state.store(window_label, args.has_source);
}

}  // namespace ombrix::common
