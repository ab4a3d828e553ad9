#include "src/app/window_events/window_events.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "framework/plugins/resources/resource_table.hpp"
#include "src/agent/window/registry.hpp"
#include "src/camera_stream/camera_streams.hpp"
#include "src/common/handover/handover.hpp"
#include "src/common/handover/shell_services.hpp"
#include "src/log_url/url_downloads.hpp"
#include "src/simulator/simulator.hpp"
#include "src/video/video_exports.hpp"

namespace ombrix::app::window_events {

using common::handover::LastFocused;
using common::handover::required_state;
using common::handover::ShellServices;

namespace {

// Cancels the closed window's video export, if it records one, so that its partial file is deleted. It
// runs as a task, so that the event loop does not wait for the encoder.
void clean_window_video_exports(const framework::StateRegistry& states, const std::string& label) {
    auto& exports = required_state<video::VideoExports>(states, "VideoExports");
    const auto& services = required_state<ShellServices>(states, "ShellServices");
    video::clean_window_video_exports(services.io, exports, label);
}

}  // namespace

void record_focus(const framework::StateRegistry& states, const std::string& label, bool gained,
                  std::chrono::system_clock::time_point now) {
    auto& agents = required_state<agent::window::AgentWindows>(states, "AgentWindows");
    agent::window::set_agent_window_focus_at(agents, label, gained, now);
    if (gained) required_state<LastFocused>(states, "LastFocused").set(label);
}

void clean_up_window(const framework::StateRegistry& states, const std::string& label) {
    agent::window::remove_agent_window(required_state<agent::window::AgentWindows>(states, "AgentWindows"), label);
    clean_window_video_exports(states, label);
    required_state<camera_stream::ActiveCameraStreams>(states, "ActiveCameraStreams").remove_window_camera_streams(label);
    required_state<log_url::ActiveUrlDownloads>(states, "ActiveUrlDownloads").cancel_window_downloads(label);
    required_state<common::OpenedLog>(states, "OpenedLog").remove(label);
    required_state<common::WindowHasSource>(states, "WindowHasSource").remove(label);
    required_state<common::OpenedLink>(states, "OpenedLink").remove(label);
    required_state<plugins::WindowResources>(states, "WindowResources").remove_window(label);
}

void clean_up_at_exit(const framework::StateRegistry& states) {
    // The registry's lock is held only while its labels are copied; the endpoints end one by one.
    agent::window::remove_all_agent_windows(required_state<agent::window::AgentWindows>(states, "AgentWindows"));
    simulator::kill_running_simulation(required_state<simulator::Simulator>(states, "Simulator"));
    // Video exports still running end as cancelled ones, their partial files deleted.
    video::end_video_exports(required_state<video::VideoExports>(states, "VideoExports"));
}

void on_window_event(framework::Window& window, const framework::WindowEvent& event) {
    const auto& states = window.app().states();
    switch (event.kind) {
        case framework::WindowEvent::Kind::Focused:
            // Focus changes that arrive while a window is being torn down would register an agent
            // record for a window that no longer exists, after its clean-up already ran.
            if (!window.is_open()) return;
            record_focus(states, window.label(), event.focused, std::chrono::system_clock::now());
            return;
        case framework::WindowEvent::Kind::Destroyed:
            clean_up_window(states, window.label());
            return;
        case framework::WindowEvent::Kind::DragDrop:
            return;
    }
}

void on_run_event(framework::App& app, const framework::RunEvent& event) {
    if (event.kind != framework::RunEvent::Kind::Exit) return;
    clean_up_at_exit(app.states());
}

}  // namespace ombrix::app::window_events
