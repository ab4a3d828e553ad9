#pragma once
// The window-state plugin's GTK side: it watches the real size, position and maximized state of every
// window, writes them to the store file when a window closes or when asked, and applies a saved state
// to a window against the monitors that exist now. Main thread only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/plugins/window_state/window_state.hpp"

namespace ombrix::plugins::window_state {

class WindowTracker : public std::enable_shared_from_this<WindowTracker> {
public:
    // Reads the records the file holds now.
    static std::shared_ptr<WindowTracker> create(Config config, std::filesystem::path file);

    // Starts watching a new window and, when the plugin restores windows at creation and its label
    // is not one it leaves alone, restores it with the configured flags.
    void watch(framework::Window& window);

    Status restore(framework::Window& window, std::uint32_t flags);
    // Records every watched window that has shown itself, then writes the file.
    Status save(std::uint32_t flags);

    const std::filesystem::path& file() const { return m_file; }

    // What the GTK handlers report; public so the signal handlers can reach them.
    struct Seen {
        Observed normal;         // the last geometry while neither maximized nor minimized
        bool has_normal = false;
        Observed before_normal;  // the normal geometry before the last one
        Observed current;        // the last geometry and state of any kind
        bool has_current = false;
    };
    void observe(const std::string& label, const Observed& now);
    void closed(const std::string& label);

private:
    WindowTracker(Config config, std::filesystem::path file)
        : m_config(std::move(config)), m_file(std::move(file)), m_store(WindowStateStore::load(m_file)) {}
    void record(const std::string& label, const Seen& seen, std::uint32_t flags);

    Config m_config;
    std::filesystem::path m_file;
    WindowStateStore m_store;
    std::map<std::string, Seen, std::less<>> m_seen;
};

}  // namespace ombrix::plugins::window_state
