#pragma once
// Resource ids that the page holds for open files, HTTP requests and the entries of the windows'
// resource tables. They come from one source, so a single close by id can never reach a resource of
// another kind that happens to share the number: counted ids never meet a drawn one that is still held,
// and a drawn id is never one the counter has already handed out.

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>

namespace ombrix::plugins {

class ResourceIds {
public:
    // The counter's next number, skipping numbers that were drawn and are still held.
    std::uint32_t next() {
        std::lock_guard lock(m_mutex);
        while (m_drawn.contains(m_next)) ++m_next;
        return m_next++;
    }

    // A random number that is not 0, that the counter has not reached yet and that no other holder
    // has drawn. It stays taken until released.
    std::uint32_t draw() {
        std::lock_guard lock(m_mutex);
        std::uniform_int_distribution<std::uint32_t> any;
        for (;;) {
            std::uint32_t id = any(m_random);
            if (id == 0 || id < m_next || m_drawn.contains(id)) continue;
            m_drawn.insert(id);
            return id;
        }
    }

    // Gives a drawn number back.
    void release(std::uint32_t id) {
        std::lock_guard lock(m_mutex);
        m_drawn.erase(id);
    }

private:
    std::mutex m_mutex;
    std::uint32_t m_next = 1;
    std::set<std::uint32_t> m_drawn;
    std::mt19937 m_random{std::random_device{}()};
};

using SharedResourceIds = std::shared_ptr<ResourceIds>;

}  // namespace ombrix::plugins
