#include "src/lib/shell.hpp"

#include "base/main_thread.hpp"

namespace ombrix::files {

void note_recent_log(RecentDocuments& recent, const PathArgs& args) {
    // A path with a NUL would reach the desktop cut at the NUL and name another file, so it is left out.
    if (args.path.find('\0') != std::string::npos) return;
    auto add = [&recent, path = args.path] { recent.add(path); };
    if (on_main_thread()) {
        add();
    } else {
        post_to_main(std::move(add));
    }
}

void clear_recent_logs() {}

void relaunch(RestartHost& host) {
    host.release_single_instance();
    if (auto executable = host.executable_path()) host.spawn(*executable, host.arguments());
    host.exit(0);
}

}  // namespace ombrix::files
