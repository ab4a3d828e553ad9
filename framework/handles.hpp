#pragma once
// Handles on windows and on the application that commands and handlers may hold without GTK.
// The desktop implementation forwards every call to the main thread, so they are safe from any thread;
// calls on a window that is already closed do nothing.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix::framework {

class WindowHandle {
public:
    virtual ~WindowHandle() = default;
    virtual const std::string& label() const = 0;
    // False once the window has been destroyed.
    virtual bool is_open() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void set_focus() = 0;
    virtual void unminimize() = 0;
    virtual void maximize() = 0;
    virtual void close() = 0;
    // Emits an event to this window's page only.
    virtual void emit(std::string event, nlohmann::json payload) = 0;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Emits to every window's page and to the host's own listeners.
    virtual void emit(std::string event, nlohmann::json payload) = 0;
    // Emits JSON text written elsewhere to every window's page, so that an object keeps its members in
    // the order they were written; host listeners receive it parsed. The sender vouches that the text
    // is one valid JSON value. Handles that keep no order may forward it as a value.
    virtual void emit_json_text(std::string event, std::string json_text) {
        emit(std::move(event), nlohmann::json::parse(json_text, nullptr, false));
    }
    // Emits to the window with this label and to the host's own listeners.
    virtual void emit_to(std::string label, std::string event, nlohmann::json payload) = 0;
    // The open window with this label, or null.
    virtual std::shared_ptr<WindowHandle> window(std::string_view label) = 0;
    virtual std::vector<std::string> window_labels() = 0;
    // Admits one local file to the asset scheme: from then on pages may load exactly that file.
    virtual void allow_asset_file(const std::filesystem::path& path) = 0;
    // Closes every window (their window events run, as when the user closes them), then ends the event
    // loop with this exit code.
    virtual void exit(int code) = 0;
};

}  // namespace ombrix::framework
