#pragma once
// What the window-handler tests share: an application handle without a display that records the events
// it emits and holds fake windows, and the managed state the handlers use.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/plugins/resources/resource_table.hpp"
#include "framework/state.hpp"
#include "src/agent/window/registry.hpp"
#include "src/app/sync_lock.hpp"
#include "src/camera_stream/camera_streams.hpp"
#include "src/common/handover/handover.hpp"
#include "src/common/handover/shell_services.hpp"
#include "src/common/window_state.hpp"
#include "src/log_url/url_downloads.hpp"
#include "src/new_window/new_window.hpp"
#include "src/simulator/simulator.hpp"
#include "src/video/video_exports.hpp"
#include "tests/support/framework_fakes.hpp"

namespace shell_test {

using namespace ombrix;

class FakeApp : public framework::AppHandle {
public:
    void emit(std::string event, nlohmann::json payload) override {
        std::lock_guard lock(m_mutex);
        emitted.push_back("* " + event + " " + payload.dump());
    }
    void emit_to(std::string label, std::string event, nlohmann::json payload) override {
        std::lock_guard lock(m_mutex);
        emitted.push_back(label + " " + event + " " + payload.dump());
    }
    std::shared_ptr<framework::WindowHandle> window(std::string_view label) override {
        auto it = windows.find(std::string(label));
        if (it == windows.end() || !it->second->is_open()) return nullptr;
        return it->second;
    }
    std::vector<std::string> window_labels() override {
        std::vector<std::string> labels;
        for (auto& [label, window] : windows) labels.push_back(label);
        return labels;
    }
    void allow_asset_file(const std::filesystem::path&) override {}
    void exit(int) override {}

    std::shared_ptr<framework::testing::FakeWindow> open(const std::string& label) {
        auto window = std::make_shared<framework::testing::FakeWindow>(label);
        windows[label] = window;
        return window;
    }

    std::map<std::string, std::shared_ptr<framework::testing::FakeWindow>> windows;
    std::vector<std::string> emitted;

private:
    std::mutex m_mutex;
};

// An encoder that creates its file at once and writes part of a video into it, then takes frames until
// the export ends, so that a running export always has a partial file on disk.
inline Status partial_file_encoder(video::EncoderInput input) {
    auto file = video::create_output_file(input);
    if (!file) return fail(file.error());
    if (::write(file->get(), "partial", 7) != 7) return fail("the partial file couldn't be written");
    while (input.frames.receive()) {
    }
    return {};
}

// The managed state of the handlers, as start-up creates it (video exports with the encoder above).
inline void manage_states(framework::StateRegistry& states) {
    states.manage<agent::window::AgentWindows>();
    states.manage<simulator::Simulator>();
    states.manage<video::VideoExports>(&partial_file_encoder);
    states.manage<common::OpenedLog>();
    states.manage<common::WindowHasSource>();
    states.manage<common::OpenedLink>();
    states.manage<camera_stream::ActiveCameraStreams>();
    states.manage<log_url::ActiveUrlDownloads>();
    states.manage<app::SyncLock>();
    states.manage<common::handover::LastFocused>();
    states.manage<new_window::WindowCounter>();
    states.manage<common::handover::ShellServices>();
    states.manage<plugins::WindowResources>();
}

template <class T>
T& state(framework::StateRegistry& states) {
    return *states.find<T>();
}

}  // namespace shell_test
