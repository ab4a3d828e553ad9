/*
 * Keeps each window's entries in a map by id, all under one mutex. The functions that end entries
 * move them out under the lock and release their ids after it, so no entry's destructor runs with
 * the mutex held and the id source's own lock is not taken inside it.
 */
#include "framework/plugins/resources/resource_table.hpp"

namespace ombrix::plugins {

std::uint32_t WindowResources::add_entry(const std::string& label, Entry entry) {
    std::uint32_t id = m_ids->draw();
    std::lock_guard lock(m_mutex);
    // The first entry of a window creates its table.
    m_tables[label].emplace(id, std::move(entry));
    return id;
}

WindowResources::Entry WindowResources::find(std::string_view label, std::uint32_t id) const {
    std::lock_guard lock(m_mutex);
    auto table = m_tables.find(label);
    if (table == m_tables.end()) return {};
    auto it = table->second.find(id);
    // The copy shares ownership, so an entry closed meanwhile by another thread lives on until the
    // caller lets go.
    return it == table->second.end() ? Entry{} : it->second;
}

bool WindowResources::close(std::string_view label, std::uint32_t id) {
    std::shared_ptr<const void> ended;
    {
        std::lock_guard lock(m_mutex);
        auto table = m_tables.find(label);
        if (table == m_tables.end()) return false;
        auto it = table->second.find(id);
        if (it == table->second.end()) return false;
        ended = std::move(it->second.value);
        table->second.erase(it);
        if (table->second.empty()) m_tables.erase(table);
    }
    // Released only after the erase; earlier, the id could be drawn again while the old entry
    // still stood under it.
    m_ids->release(id);
    // The entry itself ends here, outside the lock, unless a command still holds it.
    return true;
}

void WindowResources::remove_window(std::string_view label) {
    std::map<std::uint32_t, Entry> ended;
    {
        std::lock_guard lock(m_mutex);
        auto table = m_tables.find(label);
        if (table == m_tables.end()) return;
        ended = std::move(table->second);
        m_tables.erase(table);
    }
    for (const auto& [id, entry] : ended) m_ids->release(id);
}

void WindowResources::close_all() {
    std::map<std::string, std::map<std::uint32_t, Entry>, std::less<>> ended;
    {
        std::lock_guard lock(m_mutex);
        // Everything leaves in one step; an entry added afterwards lands in the emptied map and is
        // kept.
        ended.swap(m_tables);
    }
    for (const auto& [label, table] : ended)
        for (const auto& [id, entry] : table) m_ids->release(id);
}

std::vector<std::uint32_t> WindowResources::ids(std::string_view label) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::uint32_t> out;
    auto table = m_tables.find(label);
    if (table != m_tables.end())
        for (const auto& [id, entry] : table->second) out.push_back(id);
    return out;
}

}  // namespace ombrix::plugins
