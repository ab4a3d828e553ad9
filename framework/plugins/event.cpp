/*
 * Answers page calls that add and remove event listeners or send events, one free function per
 * command, gathered into a plugin by event_plugin. Listeners live in the application's
 * page_listeners, and both listen and unlisten hold listeners_mutex while they change that list.
 * Arguments are checked before any state changes, and a bad one is answered with an error.
 */
#include "framework/native.hpp"
#include "framework/plugins/plugins.hpp"

namespace ombrix::framework {

namespace {

using namespace plugin_args;

// Event names keep to letters, digits and "-/:_", so they can never break out of the scripts that
// carry them.
Result<std::string> event_name(PluginCall& c) {
    auto name = TRY(text(c, "event"));
    // The test is ASCII only, so a name with é in it fails, as does an empty one.
    bool valid = !name.empty();
    for (char ch : name)
        if (!g_ascii_isalnum(ch) && ch != '-' && ch != '/' && ch != ':' && ch != '_') valid = false;
    if (!valid) return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    return name;
}

// A target is a label, {kind: "Any"}, or {kind: ..., label}; answers the label, empty for any.
std::string target_label(const nlohmann::json* target) {
    if (!target || target->is_null()) return {};
    if (target->is_string()) return target->get<std::string>();
    if (target->is_object() && target->contains("label") && (*target)["label"].is_string())
        return (*target)["label"].get<std::string>();
    // An object without a string label, {kind: "Any"} among them, ends here and so means any
    // target.
    return {};
}

void listen(PluginCall& c) {
    auto name = event_name(c);
    if (!name) return (void)c.call.answer_error(name.error());
    auto* handler = find(c, "handler");
    if (!handler || !handler->is_number_unsigned())
        return (void)c.call.answer_error(invalid(c, "handler", "expected a callback id"));
    auto& impl = c.app.impl();
    std::lock_guard lock(impl.listeners_mutex);
    // The counter moves under the same lock as the list, so two windows listening at once get
    // different ids. The page hands this id back as eventId.
    auto id = impl.next_listener++;
    impl.page_listeners.push_back({id, *name, c.window.label(), target_label(find(c, "target")), handler->get<std::uint64_t>()});
    c.call.answer_json(id);
}

// An id that matches nothing, or belongs to another window, removes nothing and is still answered
// with null.
void unlisten(PluginCall& c) {
    auto* id = find(c, "eventId");
    if (!id || !id->is_number_unsigned()) return (void)c.call.answer_error(invalid(c, "eventId", "expected an event id"));
    auto& impl = c.app.impl();
    std::lock_guard lock(impl.listeners_mutex);
    // A page may remove only its own window's listeners.
    std::erase_if(impl.page_listeners, [&](auto& l) { return l.id == id->get<std::uint64_t>() && l.window_label == c.window.label(); });
    c.call.answer_json(nullptr);
}

void emit(PluginCall& c) {
    auto name = event_name(c);
    if (!name) return (void)c.call.answer_error(name.error());
    auto* payload = find(c, "payload");
    c.app.emit(*name, payload ? *payload : nlohmann::json());
    c.call.answer_json(nullptr);
}

void emit_to(PluginCall& c) {
    auto name = event_name(c);
    if (!name) return (void)c.call.answer_error(name.error());
    auto* payload = find(c, "payload");
    auto label = target_label(find(c, "target"));
    // An empty label is target_label's answer for any, so the call then does the same as emit.
    if (label.empty()) c.app.emit(*name, payload ? *payload : nlohmann::json());
    else c.app.emit_to(label, *name, payload ? *payload : nlohmann::json());
    c.call.answer_json(nullptr);
}

}  // namespace

Plugin event_plugin() {
    Plugin plugin;
    plugin.key = "event";
    plugin.commands = {{"listen", listen}, {"unlisten", unlisten}, {"emit", emit}, {"emit_to", emit_to}};
    return plugin;
}

}  // namespace ombrix::framework
