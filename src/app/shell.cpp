/*
 * Adds opened logs to the desktop's recent documents and restarts the program. A restart relies on
 * what note_at_start recorded when the process began; relaunch then drives it through the
 * RestartHost interface.
 */
#include "src/app/shell.hpp"

#include <filesystem>
#include <system_error>

#include "base/main_thread.hpp"
#include "base/process/process.hpp"
#include "framework/recent_documents.hpp"

namespace ombrix::app {

ProcessRestart ProcessRestart::note_at_start(int argc, char** argv, std::function<void()> release,
                                             std::function<void(int)> end) {
    ProcessRestart restart;
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // On failure the path stays empty, and relaunch then ends this process without starting a new
    // one.
    if (!error) restart.m_executable = executable.string();
    for (int i = 1; i < argc; ++i) restart.m_arguments.emplace_back(argv[i]);
    restart.m_release = std::move(release);
    restart.m_end = std::move(end);
    return restart;
}

void ProcessRestart::release_single_instance() {
    if (m_release) m_release();
}

void ProcessRestart::spawn(const std::string& executable, const std::vector<std::string>& arguments) {
    process::Command command;
    command.program = executable;
    command.args = arguments;
    command.group = process::Group::NewSession;
    // A failure to start goes unreported: this process ends either way.
    (void)process::spawn_detached(command);
}

void ProcessRestart::exit(int code) {
    if (m_end) m_end(code);
}

void DesktopRecentDocuments::add(const std::string& path) { framework::add_recent_document(m_app_name, path); }

void note_recent_log(RecentDocuments& recent, const files::PathArgs& args) {
    // A path with a NUL would reach the desktop cut at the NUL and name another file, so it is left out.
    if (args.path.find('\0') != std::string::npos) return;
    // The path is copied because a posted task may run after `args` is gone; `recent` is held by
    // reference and must live until then.
    auto add = [&recent, path = args.path] { recent.add(path); };
    if (on_main_thread()) {
        add();
    } else {
        post_to_main(std::move(add));
    }
}

void clear_recent_logs() {}

void relaunch(RestartHost& host) {
    // Releasing has to precede the spawn, or the new process could still find the socket held.
    // Exit comes last because it ends this process.
    host.release_single_instance();
    if (auto executable = host.executable_path()) host.spawn(*executable, host.arguments());
    host.exit(0);
}

}  // namespace ombrix::app
