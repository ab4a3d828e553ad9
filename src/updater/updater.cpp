/*
 * Holds the one state that update commands share and ties it to the running application.
 * packaged_settings fills the settings, an Updater takes them over for good, and the plugin's
 * setup later looks that Updater up among the application's states and gives it a host. Only the
 * host changes after construction, so it alone sits behind the mutex, and install_host() answers
 * null until one is set.
 */
#include "src/updater/updater.hpp"

#include <cstdio>

#include <unistd.h>

#include "base/folders/folders.hpp"
#include "base/http/http.hpp"
#include "framework/plugins/resources/resource_table.hpp"

namespace ombrix::updater {

namespace {

// The hand-over of the running application to an installer.
class AppInstallHost : public InstallHost {
public:
    AppInstallHost(framework::App& app, ExitCleanUp clean_up_at_exit)
        : m_app(app), m_clean_up_at_exit(std::move(clean_up_at_exit)) {}

    void clean_up() override {
        const auto& states = m_app.states();
        if (auto* resources = states.find<plugins::WindowResources>()) resources->close_all();
        // What a normal exit ends: the agent endpoints, a running simulation and every video export,
        // whose partial file goes with it.
        if (m_clean_up_at_exit) m_clean_up_at_exit(states);
    }

    Status start(const process::Command& command) override {
        auto started = process::spawn_detached(command);
        if (!started) return fail(std::move(started.error()));
        return {};
    }

    // _exit runs no exit handlers or static destructors and leaves stdio buffers unwritten, hence
    // the flush of every open output stream first.
    void end_process(int code) override {
        std::fflush(nullptr);
        ::_exit(code);
    }

private:
    framework::App& m_app;
    ExitCleanUp m_clean_up_at_exit;
};

}  // namespace

// A given engine is borrowed and must outlive the Updater; one is created only when none is given,
// so engine() has an object to return either way.
Updater::Updater(UpdaterSettings settings, http::Engine* engine)
    : m_settings(std::make_shared<const UpdaterSettings>(std::move(settings))), m_shared_engine(engine) {
    if (!m_shared_engine) m_engine = std::make_unique<http::Engine>();
}

// Defined here because the header only forward-declares http::Engine, and the unique_ptr needs the
// complete type to delete it.
Updater::~Updater() = default;

void Updater::set_install_host(std::shared_ptr<InstallHost> host) {
    std::lock_guard lock(m_mutex);
    m_host = std::move(host);
}

std::shared_ptr<InstallHost> Updater::install_host() const {
    std::lock_guard lock(m_mutex);
    return m_host;
}

UpdaterSettings packaged_settings(const nlohmann::json& section, std::string version, std::string update_host,
                                  std::vector<std::string> program_args) {
    UpdaterSettings settings;
    settings.packaged = section;
    // Reads the version before the next line moves it away.
    settings.user_agent = "ombrix-updater/" + version;
    settings.running_version = std::move(version);
    settings.update_host = std::move(update_host);
    settings.program_args = std::move(program_args);
    settings.cache_folder = [] { return folders::cache_folder(); };
    settings.temporary_folder = [] { return folders::temporary_folder(); };
    // Runs last, so the seam sees the finished settings and can replace any of them.
    apply_build_seam(settings);
    return settings;
}

framework::Plugin updater_plugin(ExitCleanUp clean_up_at_exit) {
    framework::Plugin plugin;
    plugin.key = "updater";
    plugin.setup = [clean_up_at_exit = std::move(clean_up_at_exit)](framework::App& app) -> Status {
        // Without an Updater state the setup still succeeds and binds nothing. The host keeps a
        // reference to the application, which must therefore outlive it.
        if (auto* updater = app.states().find<Updater>())
            updater->set_install_host(std::make_shared<AppInstallHost>(app, clean_up_at_exit));
        return {};
    };
    return plugin;
}

}  // namespace ombrix::updater
