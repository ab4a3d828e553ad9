#pragma once
// The windows' resource tables: what a page holds by number for later calls, kept per window (per
// web view) under random ids. A page closes an entry with the resources plugin's `close`; a window's
// whole table ends with its web view, and every table is closed before the program hands itself over
// to an installer. Entries are shared and read-only: a lookup hands out a reference and the entry
// stays in the table.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "framework/plugins/resources/resource_ids.hpp"

namespace ombrix::plugins {

class WindowResources {
public:
    explicit WindowResources(SharedResourceIds ids = std::make_shared<ResourceIds>()) : m_ids(std::move(ids)) {}

    // Adds the entry to the window's table and answers its new id.
    template <class T>
    std::uint32_t add(const std::string& label, std::shared_ptr<const T> entry) {
        return add_entry(label, {std::type_index(typeid(T)), std::move(entry)});
    }

    // The window's entry under the id when it holds a T; null otherwise.
    template <class T>
    std::shared_ptr<const T> get(std::string_view label, std::uint32_t id) const {
        auto entry = find(label, id);
        if (!entry.value || entry.type != std::type_index(typeid(T))) return nullptr;
        return std::static_pointer_cast<const T>(entry.value);
    }

    // Ends the window's entry under the id; answers whether there was one.
    bool close(std::string_view label, std::uint32_t id);
    // Ends every entry of the window, when its web view has ended.
    void remove_window(std::string_view label);
    // Ends every entry of every window.
    void close_all();
    // The ids the window holds, in ascending order.
    std::vector<std::uint32_t> ids(std::string_view label) const;

private:
    struct Entry {
        std::type_index type = std::type_index(typeid(void));
        std::shared_ptr<const void> value;
    };
    std::uint32_t add_entry(const std::string& label, Entry entry);
    Entry find(std::string_view label, std::uint32_t id) const;

    SharedResourceIds m_ids;
    mutable std::mutex m_mutex;
    std::map<std::string, std::map<std::uint32_t, Entry>, std::less<>> m_tables;
};

}  // namespace ombrix::plugins
