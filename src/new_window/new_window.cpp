#include "src/new_window/new_window.hpp"

#include <map>

#include <fmt/format.h>

#include "base/folders/files.hpp"
#include "base/json/record.hpp"
#include "base/main_thread.hpp"
#include "framework/app.hpp"
#include "framework/window_geometry.hpp"
#include "src/common/args.hpp"
#include "src/common/handover/handover.hpp"
#include "src/common/handover/shell_services.hpp"

namespace ombrix::new_window {

using common::handover::kMainLabel;
using common::handover::required_state;
using common::handover::set_opened_log;
using common::handover::ShellServices;

namespace {

// The part of a saved window state that new windows read: a record of `width` and `height`, other keys
// skipped, or the array [width, height].
struct SavedSizeRecord {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    static constexpr std::string_view json_name = "SavedSize";
    static constexpr auto json_fields() {
        return std::tuple{json::field("width", &SavedSizeRecord::width), json::field("height", &SavedSizeRecord::height)};
    }
};

// The window-state file's text, or none when it is missing or unreadable.
std::optional<std::string> read_text(const std::filesystem::path& file) {
    auto text = folders::read_file(file);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Sizes the window like the saved `main` window; answers false when a failure must also skip the
// maximized restore.
bool apply_size_of_main(framework::Window& window, const ShellServices& services) {
    auto file = services.window_state_file();
    if (!file) return false;
    auto text = read_text(*file);
    if (!text) return true;
    auto saved = saved_main_size(*text);
    if (!saved) return true;
    auto area = framework::current_work_area(window);
    if (!area) return false;
    if (!*area) return true;
    PhysicalRect rect = fit_to_work_area(*saved, {(*area)->x, (*area)->y, (*area)->width, (*area)->height});
    if (!framework::set_physical_size(window, rect.width, rect.height)) return false;
    if (!framework::set_physical_position(window, rect.x, rect.y)) return false;
    return true;
}

void restore(framework::Window& window, const ShellServices& services, std::uint32_t flags) {
    if (services.restore_state) services.restore_state(window, flags);
}

}  // namespace

std::string window_label(WindowKind kind, std::uint32_t number) {
    return fmt::format("{}-{}", kind == WindowKind::Source ? "source-window" : "window", number);
}

std::string window_state_label(std::string_view) { return std::string(kMainLabel); }

plugins::window_state::Config window_state_config() {
    plugins::window_state::Config config;
    config.flags = plugins::window_state::kAll;
    config.restore_on_create = false;
    config.map_label = [](std::string_view label) { return window_state_label(label); };
    return config;
}

std::optional<SavedSize> saved_main_size(std::string_view file_text) {
    auto records = json::read<std::map<std::string, SavedSizeRecord>>(file_text);
    if (!records) return std::nullopt;
    auto it = records->find(std::string(kMainLabel));
    if (it == records->end() || it->second.width == 0 || it->second.height == 0) return std::nullopt;
    return SavedSize{it->second.width, it->second.height};
}

PhysicalRect fit_to_work_area(SavedSize saved, WorkArea area) {
    std::uint32_t width = std::min(saved.width, area.width);
    std::uint32_t height = std::min(saved.height, area.height);
    // Both halves are whole 32-bit numbers, truncated, as the work area's own coordinates are.
    auto x = std::int32_t(std::int64_t(area.x) + std::int64_t((area.width - width) / 2));
    auto y = std::int32_t(std::int64_t(area.y) + std::int64_t((area.height - height) / 2));
    return {x, y, width, height};
}

std::pair<double, double> source_window_corner(double x, double y) { return {x - 120, y - 60}; }

namespace {

// Why a window asked for while the program ends is refused.
constexpr std::string_view kProgramEnding = "the program is ending";

Result<std::string> build_window_on_main(framework::App& app, std::optional<LogLocation> log,
                                         std::optional<std::pair<double, double>> position) {
    return post_and_wait([&]() -> Result<std::string> {
        const auto& configs = app.window_configs();
        if (configs.empty()) return fail("the packaged configuration holds no window record");
        const auto& states = app.states();
        auto kind = position ? WindowKind::Source : WindowKind::Empty;
        std::string label = window_label(kind, required_state<WindowCounter>(states, "WindowCounter").next());
        framework::WindowConfig config = configs.front();
        config.label = label;
        bool has_log = log.has_value();
        if (log) set_opened_log(app, states, label, std::move(*log));
        auto window = app.create_window(config);
        if (!window) {
            // No window will ever take the log stored for it; it would stay in the map for the run.
            if (has_log) required_state<common::OpenedLog>(states, "OpenedLog").remove(label);
            return fail(window.error());
        }
        size_window(**window, Restore::SizeOfMain);
        if (position) {
            auto [x, y] = source_window_corner(position->first, position->second);
            TRY_STATUS(framework::set_logical_position(**window, x, y));
        }
        return label;
    });
}

}  // namespace

Result<std::string> create_window(framework::App& app, std::optional<LogLocation> log,
                                  std::optional<std::pair<double, double>> position) {
    // Windows are built on the main thread; from there this runs inline. Once the program's loop has
    // ended the job is dropped unrun and the window is refused at once.
    try {
        return build_window_on_main(app, std::move(log), position);
    } catch (const std::future_error&) {
        return fail(std::string(kProgramEnding));
    }
}

void size_window(framework::Window& window, Restore how) {
    assert_main_thread();
    const auto& services = required_state<ShellServices>(window.app().states(), "ShellServices");
    if (how == Restore::Saved) {
        restore(window, services, kRestoreAll);
        return;
    }
    if (apply_size_of_main(window, services)) restore(window, services, kRestoreMaximized);
}

namespace {

framework::App* desktop_app(const framework::CommandCall& call) {
    // The desktop application is the only AppHandle that can build windows; commands receive it as
    // its handle.
    return dynamic_cast<framework::App*>(call.app());
}

constexpr std::string_view kNoDesktop = "windows can only be created by the desktop application";

}  // namespace

framework::Answer new_window(const framework::CommandCall& call) {
    framework::App* app = desktop_app(call);
    if (!app) return framework::Answer::error(std::string(kNoDesktop));
    auto label = create_window(*app, std::nullopt, std::nullopt);
    if (!label) return framework::Answer::error(std::move(label.error()));
    return framework::Answer::json(nullptr);
}

framework::Answer new_source_window(const framework::CommandCall& call) {
    common::ArgSource source{call.name(), call.json()};
    auto x = common::f64_arg(source, "x");
    if (!x) return framework::Answer::error(std::move(x.error()));
    auto y = common::f64_arg(source, "y");
    if (!y) return framework::Answer::error(std::move(y.error()));
    framework::App* app = desktop_app(call);
    if (!app) return framework::Answer::error(std::string(kNoDesktop));
    auto label = create_window(*app, std::nullopt, std::pair{*x, *y});
    if (!label) return framework::Answer::error(std::move(label.error()));
    return framework::Answer::json(*label);
}

}  // namespace ombrix::new_window
