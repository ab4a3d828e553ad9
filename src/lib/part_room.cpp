#include "src/lib/part_room.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "base/os_error.hpp"
#include "framework/web_extension/memfd.hpp"

namespace ombrix::files {

namespace memfd = framework::memfd;

namespace {

// How many parts are made ready ahead of the decoder's current step: at least a few, and about as many
// as its next step takes (steps grow with the output), so that the decoder does not wait for them, but
// never so many that their memory files crowd the process's descriptors.
constexpr std::size_t kLeastAhead = 4;
constexpr std::size_t kMostAhead = 64;

// Addresses held without memory: nothing can be read or written there until a part is mapped in.
std::uint8_t* hold_addresses(std::size_t size, void* at = nullptr) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (at ? MAP_FIXED : 0);
    void* held = ::mmap(at, size, PROT_NONE, flags, -1, 0);
    return held == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(held);
}

}  // namespace

PartRoom::PartRoom(std::size_t capacity, std::size_t part, HandOn hand_on)
    : m_part(part), m_hand_on(std::move(hand_on)) {
    std::size_t parts = std::max<std::size_t>(1, (capacity + part - 1) / part);
    m_base = hold_addresses(parts * part);
    if (!m_base) return;
    m_capacity = parts * part;
    m_preparer = std::thread([this] { prepare(); });
}

PartRoom::~PartRoom() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_preparer.joinable()) m_preparer.join();
    if (m_base) ::munmap(m_base, m_capacity);
}

// The preparer: gives each part ahead of the decoder a memory file with its pages allocated, maps it
// at its place and makes its pages present, so that the decoder only writes.
void PartRoom::prepare() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] {
            return m_stop || m_prepared < std::min(m_wanted, m_capacity / m_part);
        });
        if (m_stop) return;
        std::size_t index = m_prepared;
        // While busy, the range of addresses does not move.
        m_busy = true;
        std::uint8_t* at = m_base + index * m_part;
        lock.unlock();
        UniqueFd file(memfd::create("ombrix-log"));
        bool made = file && ::ftruncate(file.get(), off_t(m_part)) == 0;
        if (made) {
            memfd::allocate(file.get(), m_part);
            made = ::mmap(at, m_part, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, file.get(), 0) != MAP_FAILED;
        }
        // Only advice: without it the decoder takes the pages as it writes.
        if (made) (void)::madvise(at, m_part, MADV_POPULATE_WRITE);
        lock.lock();
        m_busy = false;
        if (!made) {
            m_broken = true;
            m_changed.notify_all();
            return;
        }
        if (m_files.size() <= index) m_files.resize(index + 1);
        m_files[index] = std::move(file);
        ++m_prepared;
        m_changed.notify_all();
    }
}

bool PartRoom::grow(std::size_t) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_busy; });
    if (m_broken || m_capacity > SIZE_MAX / 2) return false;
    std::size_t capacity = m_capacity * 2;
    std::uint8_t* base = hold_addresses(capacity);
    if (!base) return false;
    // Each part still held moves to the same place in the larger range; its pages stay as they are.
    for (std::size_t index = m_handed; index < m_prepared; ++index) {
        void* moved = ::mremap(m_base + index * m_part, m_part, m_part, MREMAP_MAYMOVE | MREMAP_FIXED,
                               base + index * m_part);
        if (moved == MAP_FAILED) {
            // Some parts moved, some did not: the bytes are no longer whole.
            m_broken = true;
            ::munmap(base, capacity);
            return false;
        }
    }
    ::munmap(m_base, m_capacity);
    m_base = base;
    m_capacity = capacity;
    m_changed.notify_all();
    return true;
}

std::uint8_t* PartRoom::room(std::size_t used, std::size_t size) {
    std::size_t needed = (used + size + m_part - 1) / m_part;
    std::unique_lock lock(m_mutex);
    m_wanted = std::max(m_wanted, needed + std::clamp(needed / 2, kLeastAhead, kMostAhead));
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_prepared >= needed || m_broken; });
    if (m_prepared < needed) return nullptr;
    return m_base + used;
}

// Takes part `index` out of the range and seals it at `size` bytes; an empty descriptor on failure.
UniqueFd PartRoom::take(std::size_t index, std::size_t size) {
    UniqueFd file;
    std::uint8_t* at;
    {
        std::lock_guard lock(m_mutex);
        if (index >= m_prepared) return {};
        file = std::move(m_files[index]);
        at = m_base + index * m_part;
    }
    // A memory file can be sealed against writes only once no writable mapping of it is left.
    if (!file || !hold_addresses(m_part, at)) return {};
    if (size < m_part && ::ftruncate(file.get(), off_t(size)) != 0) return {};
    if (!memfd::seal(file.get())) return {};
    return file;
}

void PartRoom::decoded(std::size_t used) {
    m_used = used;
    for (; (m_handed + 1) * m_part <= used; ++m_handed) {
        UniqueFd file = take(m_handed, m_part);
        if (!file) {
            std::lock_guard lock(m_mutex);
            m_broken = true;
            return;
        }
        m_hand_on(m_handed * m_part, std::move(file));
    }
}

Result<UniqueFd> PartRoom::tail() {
    {
        std::lock_guard lock(m_mutex);
        if (m_broken) return fail("the decoded bytes could not be kept");
    }
    std::size_t rest = m_used - m_handed * m_part;
    if (rest == 0) return UniqueFd{};
    UniqueFd file = take(m_handed, rest);
    if (!file) return fail(last_os_text());
    ++m_handed;
    return file;
}

}  // namespace ombrix::files
