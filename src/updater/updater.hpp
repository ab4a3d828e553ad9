#pragma once
// The updater service: the managed state that every update command reads (its settings, the HTTP
// engine of its requests and how an install hands the program over), and the `updater` plugin that
// binds the hand-over to the running application at start-up.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "src/updater/install.hpp"
#include "src/updater/settings.hpp"

namespace ombrix::http {
class Engine;
}

namespace ombrix::updater {

class Updater {
public:
    // Requests go through `engine` when given (the process's shared one), else through an engine of
    // the updater's own, whose thread starts with the first request.
    explicit Updater(UpdaterSettings settings, http::Engine* engine = nullptr);
    ~Updater();

    const std::shared_ptr<const UpdaterSettings>& settings() const { return m_settings; }
    http::Engine& engine() { return m_shared_engine ? *m_shared_engine : *m_engine; }

    // What an install uses to close resources, start the installer and end the process; set once
    // by the plugin's setup, or by a test.
    void set_install_host(std::shared_ptr<InstallHost> host);
    std::shared_ptr<InstallHost> install_host() const;

private:
    std::shared_ptr<const UpdaterSettings> m_settings;
    http::Engine* m_shared_engine = nullptr;
    std::unique_ptr<http::Engine> m_engine;
    mutable std::mutex m_mutex;
    std::shared_ptr<InstallHost> m_host;
};

// The service's settings for this build: the packaged `updater` section and version, the update host,
// this process's arguments (without the program path), the per-user folders, and whatever the build's
// seam adds.
UpdaterSettings packaged_settings(const nlohmann::json& section, std::string version, std::string update_host,
                                  std::vector<std::string> program_args);

// Lets a test build trust its own certificate authority, key and update host. The program's build
// changes nothing; only a test executable links a seam of its own in its place.
void apply_build_seam(UpdaterSettings& settings);

// What a normal exit ends besides the windows' resources (the agent endpoints, a running simulation,
// every video export); an install runs it before it hands the program over.
using ExitCleanUp = std::function<void(const framework::StateRegistry& states)>;

// The plugin `updater`: no commands of its own that pages may call (the capability grants none); its
// setup binds the install hand-over of the `Updater` state to the application.
framework::Plugin updater_plugin(ExitCleanUp clean_up_at_exit);

}  // namespace ombrix::updater
