#include "src/lib/startup/startup.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/process/standard_streams.hpp"
#include "base/runtime/runtime.hpp"
#include "context/context.hpp"
#include "context/frosted_frame.hpp"
#include "src/agent/front.hpp"
#include "src/lib/crash_report/crash_report.hpp"

namespace ombrix::startup {

namespace {

constexpr const char* kLoadFailed = "couldn't load the desktop part: ";

// The command line's decision, and the console roles run to their end. A runtime that cannot start is
// a failure of start-up; memory running out in a console role ends it with a message, not an abort.
agent::CommandLineOutcome run_console_roles(const std::string& version, const std::vector<std::string>& args) {
    try {
        return agent::run_command_line(version, args);
    } catch (const runtime::StartFailure& failure) {
        context::exit_start_up(failure.what());
    } catch (const std::bad_alloc&) {
        std::fputs("ombrix: out of memory\n", stderr);
        std::fflush(stderr);
        return agent::ExitOutcome{1};
    }
}

}  // namespace

Result<DesktopMain> load_desktop_part() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(kLoadFailed + ("can't find the executable: " + error.message()));
    auto part = (executable.parent_path() / kDesktopPartFolder / kDesktopPart).lexically_normal();
    // The part stays loaded for the rest of the process; every symbol is bound now, so a part that
    // doesn't fit this executable fails here rather than halfway through start-up.
    void* handle = ::dlopen(part.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return fail(kLoadFailed + std::string(::dlerror()));
    void* entry = ::dlsym(handle, kDesktopEntry);
    if (!entry) return fail(kLoadFailed + part.string() + " has no entry " + kDesktopEntry);
    return reinterpret_cast<DesktopMain>(entry);
}

int run_application(int argc, char** argv, DesktopLoader load_desktop) {
    // 0. Standard descriptors that a launcher left closed are taken by /dev/null before anything opens a
    // descriptor that would get their numbers; a closed pipe behind one of them ends nothing.
    process::prepare_standard_streams();
    std::vector<std::string> args(argv, argv + argc);

    // 1. The context, on a thread of its own with an 8 MiB stack; a failure ends the process here.
    auto context = context::create_context_or_exit();

    // 2. The frosted frame is never drawn on this system; the decision and its edits still run, so
    // that the records and page lines are exactly those of a system without the frame.
    bool frosted = context::frosted_frame(context::frosted_frame_build_number());
    context::adapt_window_records(context.config.windows, frosted);

    // 3. Crash reporting, before the command line is read, so that the console roles report too.
    std::string version = context.package.version.to_string();
    auto crash_guard = crash_report::start_or_exit(version);

    // 4. The console roles end here, before any part of the desktop application is loaded.
    auto outcome = run_console_roles(version, args);
    if (auto* exit = std::get_if<agent::ExitOutcome>(&outcome)) {
        crash_guard.reset();
        return exit->code;
    }

    // 5. The desktop role: its part, with the GUI libraries, is loaded now and runs the application.
    auto desktop_main = load_desktop();
    if (!desktop_main) {
        // dlerror's text is one line already; keep it so should a reason ever carry a line break.
        std::string line = desktop_main.error();
        std::replace(line.begin(), line.end(), '\n', ' ');
        context::exit_start_up(line);
    }
    const auto& log = std::get<agent::DesktopOutcome>(outcome).log;
    DesktopStart start{
        .argc = argc,
        .argv = argv,
        .frosted = frosted,
        .version = version.c_str(),
        .log = !log ? DesktopLog::none : log->kind == agent::LogLocation::Kind::url ? DesktopLog::url : DesktopLog::path,
        .log_text = log ? log->text.c_str() : nullptr,
        .crash = crash_report::forward_to_this_reporter(),
    };
    // The part writes through the same C streams; what the front wrote goes out first.
    std::fflush(nullptr);
    return (*desktop_main)(&start);
}

}  // namespace ombrix::startup
