#pragma once
// The managed state of video exports: at most one export per window, keyed by window label. The video
// encoder is not part of this build; an export here is anything that can be stopped, finished or
// abandoned, which is what the window clean-up needs of it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ombrix::video {

enum class StopMode { Finish, Cancel };

class VideoExport {
public:
    virtual ~VideoExport() = default;
    // Stops the encoder. With Cancel the file is not finished and is deleted.
    virtual void stop(StopMode mode) = 0;
};

class VideoExports {
public:
    // Registers the window's export, replacing (and cancelling) an older one of the same window.
    void start(const std::string& label, std::shared_ptr<VideoExport> video);
    std::shared_ptr<VideoExport> take(const std::string& label);
    bool has(const std::string& label) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<VideoExport>, std::less<>> m_exports;
};

// Takes the window's export out of the map, if there is one, and stops it; nothing for a label without
// one. The lock is released before the encoder is stopped.
void stop_video_export(VideoExports& exports, const std::string& label, StopMode mode);

}  // namespace ombrix::video
