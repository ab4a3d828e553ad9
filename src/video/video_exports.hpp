#pragma once
// Video exports: at most one per window, keyed by window label. Each export owns a frame channel with
// room for two frames and a "video-encoder" thread that encodes them into an MP4 file. The lock of the
// map is held for one lookup, insertion or removal only, never across a wait.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "src/capture/capture.hpp"
#include "src/video/encoder.hpp"

namespace boost::asio {
class io_context;
}

namespace ombrix::video {

class VideoExport;

class VideoExports {
public:
    // Exports encode with the program's H.264 encoder.
    VideoExports();
    // Exports run `encoder` as their thread's body (tests use slow or failing ones).
    explicit VideoExports(EncoderBody encoder);
    // Ends every export that is still registered as a cancel would.
    ~VideoExports();
    VideoExports(const VideoExports&) = delete;
    VideoExports& operator=(const VideoExports&) = delete;

    bool has(const std::string& label) const;

private:
    friend class VideoExport;
    friend class PathClaim;
    friend struct Access;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<VideoExport>, std::less<>> m_exports;
    // The output paths (as compared: their folders by device and inode) that running exports write.
    std::set<std::string, std::less<>> m_paths;
    EncoderBody m_encoder;
};

// start_video: cancels the window's running export, frees the output path and starts a new export.
// Answers the output path: `path` as given, or "ombrix-video-{ms}.mp4" in the temporary folder.
boost::asio::awaitable<Result<std::string>> start_video(VideoExports& exports, std::string label,
                                                        std::optional<std::string> path, std::uint64_t fps);

// Hands one frame to the window's export, waiting on the blocking pool while two frames are queued.
boost::asio::awaitable<Status> hand_over_frame(VideoExports& exports, std::string label, Frame frame);

// add_video_frame: captures the rectangle of the window, then hands the picture over.
boost::asio::awaitable<Status> add_video_frame(VideoExports& exports, std::shared_ptr<framework::WindowHandle> window,
                                               capture::CaptureRect rect, capture::CaptureOptions options);

// Ends the window's export, if any: cancel deletes the file; a finish keeps it unless the encoder
// failed. The wait for the encoder thread runs on the blocking pool. With cancel the answer is always
// success.
boost::asio::awaitable<Status> stop_video_export(VideoExports& exports, std::string label, bool cancel);

// The same, waiting on the calling thread.
Status stop_video_export_now(VideoExports& exports, const std::string& label, bool cancel);

// Cancels the window's export without waiting: as a task on `io`, or at once without one.
void clean_window_video_exports(boost::asio::io_context* io, VideoExports& exports, std::string label);

// Cancels every registered export and waits for their threads, deleting their files: what the program
// does with running exports when it ends.
void end_video_exports(VideoExports& exports);

}  // namespace ombrix::video
