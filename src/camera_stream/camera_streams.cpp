#include "src/camera_stream/camera_streams.hpp"

#include <vector>

namespace ombrix::camera_stream {

void ActiveCameraStreams::insert(std::uint64_t id, CameraStream stream) {
    std::lock_guard lock(m_mutex);
    m_streams.insert_or_assign(id, std::move(stream));
}

bool ActiveCameraStreams::contains(std::uint64_t id) const {
    std::lock_guard lock(m_mutex);
    return m_streams.contains(id);
}

std::size_t ActiveCameraStreams::remove_owned_by(const std::string& label) {
    // The senders are destroyed after the lock is released: closing a stream wakes its reader, which
    // may look the map up again.
    std::vector<CameraStream> removed;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_streams.begin(); it != m_streams.end();) {
            if (it->second.owner_label == label) {
                removed.push_back(std::move(it->second));
                it = m_streams.erase(it);
            } else {
                ++it;
            }
        }
    }
    return removed.size();
}

}  // namespace ombrix::camera_stream
