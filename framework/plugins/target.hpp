#pragma once
// The window a window or web view command acts on: the one named by its `label` argument, or the
// calling window.

#include "framework/native.hpp"
#include "framework/plugins/plugins.hpp"

namespace ombrix::framework {

inline Result<std::shared_ptr<Window>> target_window(PluginCall& c) {
    auto label = TRY(plugin_args::optional_text(c, "label"));
    if (!label) return c.window.shared_from_this();
    auto window = c.app.find_window(*label);
    if (!window || !window->is_open() || !window->native().window) return fail(fmt::format("window not found: {}", *label));
    return window;
}

// Runs body(call, window) and answers its Result.
template <class F>
PluginCommand on_target(F body) {
    return [body](PluginCall& c) {
        auto window = target_window(c);
        if (!window) return (void)c.call.answer_error(window.error());
        c.call.answer_result(body(c, **window));
    };
}

inline nlohmann::json size_json(double width, double height) { return {{"width", width}, {"height", height}}; }
inline nlohmann::json position_json(double x, double y) { return {{"x", x}, {"y", y}}; }

}  // namespace ombrix::framework
