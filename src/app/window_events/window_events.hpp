#pragma once
// Keeping the per-window state in step with the windows: focus changes are recorded for the agent and
// for the routing of logs and links, a destroyed window's state is cleared, and at exit the agent
// endpoints end and a running simulation is killed with its process tree.

#include <chrono>
#include <string>

#include "framework/app.hpp"

namespace ombrix::app::window_events {

// The window-event handler: focus gained or lost, and destroyed; other events are ignored.
void on_window_event(framework::Window& window, const framework::WindowEvent& event);

// The run-event callback: acts on exit only.
void on_run_event(framework::App& app, const framework::RunEvent& event);

// The bodies, apart from the framework's window so that they run without a display.

// Stamps the window's agent record (created when missing) and, when focus was gained, makes the label
// the last focused one.
void record_focus(const framework::StateRegistry& states, const std::string& label, bool gained,
                  std::chrono::system_clock::time_point now);

// Clears everything that belongs to the window, in this order: agent record, video export (as a task),
// camera streams, URL downloads, opened log, has-source flag, opened link, resource table.
void clean_up_window(const framework::StateRegistry& states, const std::string& label);

// Ends every agent endpoint, kills a running simulation's process tree and cancels the video exports
// that still run, deleting their partial files.
void clean_up_at_exit(const framework::StateRegistry& states);

}  // namespace ombrix::app::window_events
