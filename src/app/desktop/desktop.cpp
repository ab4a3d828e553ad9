// The desktop part: loaded by the command-line front once it has chosen the desktop role, it
// assembles the application from the context the front built and runs its event loop.
#include "src/app/startup/desktop_start.hpp"

#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/folders/folders.hpp"
#include "base/http/http.hpp"
#include "base/process/open_file_limit.hpp"
#include "base/runtime/runtime.hpp"
#include "context/context.hpp"
#include "context/framework/access.hpp"
#include "context/frosted_frame.hpp"
#include "framework/app.hpp"
#include "framework/plugins/deep_link/deep_link.hpp"
#include "framework/plugins/host/host_plugins.hpp"
#include "framework/plugins/page_interfaces/page_interfaces.hpp"
#include "framework/plugins/resources/resource_table.hpp"
#include "src/agent/window/registry.hpp"
#include "src/app/commands.hpp"
#include "src/app/deep_links/deep_links.hpp"
#include "src/app/shell.hpp"
#include "src/app/sign_in/sign_in.hpp"
#include "src/app/sync_lock.hpp"
#include "src/app/transfers.hpp"
#include "src/app/window_events/window_events.hpp"
#include "src/camera_stream/camera_streams.hpp"
#include "src/common/handover/handover.hpp"
#include "src/common/handover/shell_services.hpp"
#include "src/common/window_state.hpp"
#include "src/log_url/url_downloads.hpp"
#include "src/new_window/new_window.hpp"
#include "src/simulator/simulator.hpp"
#include "src/storage_sftp/storage_sftp.hpp"
#include "src/sync/robot_connection.hpp"
#include "src/updater/updater.hpp"
#include "src/video/video_exports.hpp"

namespace ombrix::app::desktop {

namespace {

// The message when the framework cannot build the application; the framework's error follows it.
constexpr const char* kBuildFailed = "error while building the application: ";

std::optional<common::LogLocation> desktop_log(const startup::DesktopStart& start) {
    if (start.log == startup::DesktopLog::none || !start.log_text) return std::nullopt;
    return common::LogLocation{
        .kind = start.log == startup::DesktopLog::url ? common::LogLocation::Kind::Url : common::LogLocation::Kind::Path,
        .value = start.log_text,
    };
}

// This part's own copy of the context the front built: made from the same packaged data by the same
// builder, with the window records adapted by the front's decision. The front has built it once
// already, so a failure here cannot be expected; should it happen, start-up ends as it would have there.
context::Context own_context(bool frosted) {
    try {
        auto context = context::generate_context({});
        context::adapt_window_records(context.config.windows, frosted);
        return context;
    } catch (...) {
        context::exit_start_up(context::kContextFailedText);
    }
}

std::vector<std::string> deep_link_schemes(const context::Config& config) {
    auto entry = config.plugins.find("deep-link");
    if (entry == config.plugins.end()) return {};
    auto schemes = plugins::deep_link::schemes_from_config(*entry);
    // The packaged configuration is compiled in and its tests read it, so a bad entry cannot reach a
    // user; should it ever, start-up ends like any other failure of the context.
    if (!schemes) context::exit_start_up(schemes.error());
    return std::move(*schemes);
}

// The restart command's view of this process: the single-instance socket is given up through the
// plugins and the process ends through the application once it exists.
struct RestartParts {
    std::weak_ptr<plugins::HostPlugins> plugins;
    framework::App* app = nullptr;
};

// Steps 5 to 9 of start-up; the front ran steps 1 to 4.
int desktop_main(const startup::DesktopStart& start) {
    // Before any web process or other child starts: many descriptors are open at a time while pages
    // send and receive bytes; children get the limit back that the program had.
    (void)process::raise_open_file_limit();
    int argc = start.argc;
    char** argv = start.argv;
    auto context = own_context(start.frosted);
    bool frosted = start.frosted;
    const std::string version = start.version;
    auto log = desktop_log(start);

    // The runtime that runs the commands' tasks and file work. Its threads start in the setup hook,
    // once the build is past the single-instance hand-over (a second launch ends there and needs
    // none), and are stopped and joined once the event loop has ended, before the application is
    // released, so that no task outlives what it refers to.
    std::unique_ptr<framework::App> app;
    // The HTTP requests of the commands; its thread starts with the first one and outlives the runtime.
    http::Engine http_engine;
    runtime::Runtime runtime;

    auto capability = context::resolved_capability(*context.capability);
    if (!capability) context::exit_start_up(capability.error());

    auto host_plugins = plugins::HostPlugins::create({
        .launch = plugins::single_instance::current_launch(argc, argv),
        .deep_link_schemes = deep_link_schemes(context.config),
        .window_state = new_window::window_state_config(),
    });

    // 5. The builder with the framework's defaults, given the packaged identity, access rules,
    // pages and window records.
    framework::AppBuilder builder;
    builder.info({.name = context.config.product_name, .version = version, .identifier = context.config.identifier});
    builder.capability(std::move(*capability));
    builder.assets(context::asset_source(std::move(context.assets)));
    builder.windows(context.config.windows);
    if (const auto& icon = *context.default_window_icon)
        builder.default_icon({.width = icon->width, .height = icon->height, .rgba = icon->rgba});
    for (const auto& interface : plugins::page_interfaces::global_interfaces())
        builder.page_interface(std::string(interface.script));

    // 6. Plugins, states and page lines, in this order.
    auto lines = context::page_lines(frosted);
    builder.plugin(host_plugins->single_instance(&deep_links::on_second_instance));
    // The updater service with the packaged `updater` section, and the windows' resource tables that
    // hold the updates it offers.
    builder.plugin(updater::updater_plugin(window_events::clean_up_at_exit));
    builder.manage<updater::Updater>(
        updater::packaged_settings(context.config.plugins.value("updater", nlohmann::json::object()), version,
                                   std::string(context::kUpdateHost),
                                   argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>()),
        &http_engine);
    builder.manage<plugins::WindowResources>(host_plugins->resource_ids());
    builder.plugin(host_plugins->window_state());
    builder.manage<agent::window::AgentWindows>();
    builder.manage<simulator::Simulator>();
    builder.page_line(lines.at(0));
    builder.manage<video::VideoExports>();
    if (frosted) builder.page_line(lines.at(1));
    builder.plugin(host_plugins->fs());
    builder.plugin(host_plugins->persisted_scope());
    builder.plugin(host_plugins->dialog());
    builder.plugin(host_plugins->clipboard_manager());
    builder.plugin(host_plugins->opener());
    builder.plugin(host_plugins->http());
    // Closing the resource ids that fs and http hand out belongs with those two plugins.
    builder.plugin(host_plugins->resources());
    builder.plugin(host_plugins->deep_link());
    builder.plugin(sign_in::sign_in_plugin());
    builder.manage<common::OpenedLog>();
    builder.manage<common::WindowHasSource>();
    builder.manage<common::OpenedLink>();
    builder.manage<camera_stream::ActiveCameraStreams>();
    builder.manage<log_url::ActiveUrlDownloads>();
    builder.manage<sync::RobotConnection>();
    builder.manage<CancelDownload>();
    builder.manage<SyncLock>();
    builder.manage<storage_sftp::SftpServers>();
    builder.manage<storage_sftp::SftpUploads>();
    builder.manage<common::handover::LastFocused>();
    // What the window handlers use besides the states above: the numbering of new windows and the
    // runtime that runs their tasks.
    builder.manage<new_window::WindowCounter>();
    common::handover::ShellServices shell_services;
    shell_services.io = &runtime.io();
    shell_services.restore_state = [weak = std::weak_ptr(host_plugins)](framework::Window& window, std::uint32_t flags) {
        if (auto plugins = weak.lock()) (void)plugins->restore_state(window, flags);
    };
    shell_services.startup_links = [weak = std::weak_ptr(host_plugins)] {
        auto plugins = weak.lock();
        auto links = plugins ? plugins->deep_links().current() : std::nullopt;
        return links ? *links : std::vector<std::string>{};
    };
    builder.manage<common::handover::ShellServices>(std::move(shell_services));

    // 7. Handlers: window events, the program's commands, then the setup hook with the log.
    auto restart_parts = std::make_shared<RestartParts>(RestartParts{.plugins = host_plugins});
    auto restart = std::make_shared<ProcessRestart>(ProcessRestart::note_at_start(
        argc, argv,
        [restart_parts] {
            if (auto plugins = restart_parts->plugins.lock()) plugins->release_single_instance();
        },
        [restart_parts](int code) {
            if (restart_parts->app) restart_parts->app->exit(code);
        }));
    auto recent = std::make_shared<DesktopRecentDocuments>(context.config.product_name);
    auto storage = std::make_shared<storage_sftp::StorageHost>(storage_sftp::StorageHost::defaults());
    storage->file_scope_allows = [weak = std::weak_ptr(host_plugins)](const std::string& path) {
        auto plugins = weak.lock();
        return plugins && plugins->check_path_access(path).has_value();
    };
    CommandServices services{
        .pool = &runtime.blocking_pool(),
        .io = &runtime.io(),
        .storage = storage.get(),
        .recent = recent.get(),
        .restart = restart.get(),
        .http = &http_engine,
        .version = version,
        .app_data_folder = [] { return folders::data_folder(); },
    };
    builder.on_window_event(&window_events::on_window_event);
    builder.command_handler([services, restart, recent, storage](framework::CommandCall call) {
        return command_dispatcher(std::move(call), services);
    });
    builder.setup([log, &runtime](framework::App& built) -> Status {
        try {
            runtime.start();
        } catch (const runtime::StartFailure& failure) {
            return fail(failure.what());
        }
        return deep_links::run_setup(built, log);
    });

    // 8. Build: plugins set up (a second launch hands itself over and ends here), windows created,
    // the setup hook run.
    auto built = builder.build();
    if (!built) context::exit_start_up(kBuildFailed + built.error());
    app = std::move(*built);
    restart_parts->app = app.get();

    // 9. The event loop, until the last window closes. A session that ends, a terminal's Ctrl+C or a
    // closed terminal ends it the same way, so that the exit clean-up runs; a second such signal ends
    // the process at once.
    app->end_on_signals({SIGTERM, SIGINT, SIGHUP});
    int code = app->run(&window_events::on_run_event);
    runtime.stop();
    runtime.join();
    return code;
}

}  // namespace

}  // namespace ombrix::app::desktop

extern "C" int ombrix_desktop_main(const ombrix::app::startup::DesktopStart* start) noexcept {
    // The process's crash reporter is the front's; this part's copy passes what it is told on to it.
    ombrix::app::crash_report::ForwardGuard crash(start->crash);
    return ombrix::app::desktop::desktop_main(*start);
}
