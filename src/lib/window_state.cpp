/*
 * Per-window commands that pass the window's label to shared state, which hands out an opened log
 * or link or stores whether the window has a source. The crash identity belongs to no window and
 * goes to crash_report, where replace and current both reach it.
 */
#include "src/lib/window_state.hpp"

#include "base/utf8/utf8.hpp"

namespace ombrix::files {

CrashReportIdentity& CrashReportIdentity::instance() {
    static CrashReportIdentity identity;
    return identity;
}

void CrashReportIdentity::replace(std::optional<CrashIdentity> identity) {
    crash_report::set_identity(std::move(identity));
}

std::optional<CrashIdentity> CrashReportIdentity::current() const { return crash_report::identity(); }

Result<std::optional<LogLocation>> take_opened_log(OpenedLog& state, const std::string& window_label) {
    auto location = state.take(window_label);
    // Only a path is checked for UTF-8; a location of another kind, or none, is answered as it is.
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
    state.store(window_label, args.has_source);
}

void set_crash_report_identity(const SetCrashReportIdentityArgs& args) {
    std::optional<CrashIdentity> identity;
    // Without a user id the identity stays empty, so a team id alone is dropped.
    if (args.user_id) identity = CrashIdentity{*args.user_id, args.team_id};
    CrashReportIdentity::instance().replace(std::move(identity));
}

}  // namespace ombrix::files
