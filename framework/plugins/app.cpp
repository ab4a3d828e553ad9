/*
 * Answers the page's questions about the program and keeps a table of listeners, packed as a
 * plugin whose command table maps names to handlers. The plugin's setup puts the table into the
 * app's shared state, and the two listener commands look it up there on each call, so setup has to
 * run before a listener can be registered.
 */
#include "framework/native.hpp"
#include "framework/plugins/plugins.hpp"

namespace ombrix::framework {

namespace {

using namespace plugin_args;

// The version of this framework, answered by its version command.
constexpr const char* kFrameworkVersion = "1.0.0";

// The mutex guards both the counter and the map. Ids start at 1.
struct AppListeners {
    std::mutex mutex;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> listeners;  // id → (event, handler)
};

void register_listener(PluginCall& c) {
    auto event = text(c, "event");
    if (!event) return (void)c.call.answer_error(event.error());
    auto* handler = find(c, "handler");
    // Only an unsigned JSON number passes; a negative number, a fraction or a text is answered
    // with an error.
    if (!handler || !handler->is_number_unsigned())
        return (void)c.call.answer_error(invalid(c, "handler", "expected a callback id"));
    auto* listeners = c.app.states().find<AppListeners>();
    if (!listeners) return (void)c.call.answer_error(missing_state_text("listeners", "register_listener"));
    std::lock_guard lock(listeners->mutex);
    // Ids only count up and are not reused after a removal: register, register, remove 1, register
    // gives 1, 2 and then 3.
    auto id = listeners->next++;
    listeners->listeners[id] = {*event, handler->get<std::uint64_t>()};
    c.call.answer_json(id);
}

void remove_listener(PluginCall& c) {
    auto* id = find(c, "id");
    if (!id || !id->is_number_unsigned()) return (void)c.call.answer_error(invalid(c, "id", "expected a listener id"));
    auto* listeners = c.app.states().find<AppListeners>();
    if (listeners) {
        std::lock_guard lock(listeners->mutex);
        listeners->listeners.erase(id->get<std::uint64_t>());
    }
    // Removing an unknown or already removed id, or having no table at all, also answers null, so
    // a repeated removal is harmless.
    c.call.answer_json(nullptr);
}

}  // namespace

Plugin app_plugin() {
    Plugin plugin;
    plugin.key = "app";
    plugin.setup = [](App& app) -> Status {
        app.states().manage<AppListeners>();
        return {};
    };
    plugin.commands = {
        {"version", [](PluginCall& c) { c.call.answer_json(c.app.info().version); }},
        {"name", [](PluginCall& c) { c.call.answer_json(c.app.info().name); }},
        {"identifier", [](PluginCall& c) { c.call.answer_json(c.app.info().identifier); }},
        {"framework_version", [](PluginCall& c) { c.call.answer_json(kFrameworkVersion); }},
        // The program runs unpackaged or from a distribution's package; neither is a bundle type.
        {"bundle_type", [](PluginCall& c) { c.call.answer_json(nullptr); }},
        {"supports_multiple_windows", [](PluginCall& c) { c.call.answer_json(true); }},
        {"register_listener", register_listener},
        {"remove_listener", remove_listener},
    };
    return plugin;
}

}  // namespace ombrix::framework
