#include "src/video/video_exports.hpp"

#include <utility>

namespace ombrix::video {

void VideoExports::start(const std::string& label, std::shared_ptr<VideoExport> video) {
    std::shared_ptr<VideoExport> older;
    {
        std::lock_guard lock(m_mutex);
        auto& slot = m_exports[label];
        older = std::exchange(slot, std::move(video));
    }
    if (older) older->stop(StopMode::Cancel);
}

std::shared_ptr<VideoExport> VideoExports::take(const std::string& label) {
    std::lock_guard lock(m_mutex);
    auto it = m_exports.find(label);
    if (it == m_exports.end()) return nullptr;
    auto video = std::move(it->second);
    m_exports.erase(it);
    return video;
}

bool VideoExports::has(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    return m_exports.contains(label);
}

void stop_video_export(VideoExports& exports, const std::string& label, StopMode mode) {
    if (auto video = exports.take(label)) video->stop(mode);
}

}  // namespace ombrix::video
