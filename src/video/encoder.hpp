#pragma once
// The encoder of a video export: it receives the export's frames, fixes the video size from the first
// one, fits every frame to that size and encodes H.264 (High profile) into an MP4 file that it creates
// itself. The sizes, bit rate and time stamps are computed here so that they can be checked on their own.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/process/unique_fd.hpp"
#include "base/result.hpp"
#include "src/video/frame_channel.hpp"

namespace ombrix::video {

// What an export and its encoder share. The export writes `cancel` before it gives up its sender; the
// encoder reads it only after the channel reported closed. `created` is written by the encoder before
// it ends and read by the export after the thread has been joined.
struct EncoderShared {
    std::atomic<bool> cancel{false};
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::optional<FileIdentity> created;
};

// The start values of one encoder run, moved into its thread.
struct EncoderInput {
    std::string path;
    std::uint32_t fps = 0;
    FrameReceiver frames;
    std::shared_ptr<EncoderShared> shared;
    // Create the file readable by its owner only (a default name in the shared temporary folder).
    bool owner_only = false;
};

// The body of a "video-encoder" thread: success, or the text of its first failure.
using EncoderBody = std::function<Status(EncoderInput)>;

// Creates the output file as a new file, never through a link and never over a name that exists, and
// records its identity in `shared`, so that only this file is ever deleted for the export.
Result<UniqueFd> create_output_file(const EncoderInput& input);

struct VideoSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const VideoSize&, const VideoSize&) = default;
};

// The video size for a first frame of w × h: scaled down to at most 4096 pixels on the longer side and
// 3072 × 3072 pixels in area, each side made even and at least 2.
VideoSize video_size(std::uint32_t width, std::uint32_t height);

// Average bit rate: W × H × 0.1 × fps, clamped to 32 bits.
std::uint32_t video_bit_rate(VideoSize size, std::uint32_t fps);

// Time stamp and duration of frame n in 100-nanosecond units; every frame lasts until the time stamp a
// next frame would get.
std::int64_t frame_time(std::uint64_t n, std::uint32_t fps);
std::int64_t frame_duration(std::uint64_t n, std::uint32_t fps);

// The encoder that exports use: libx264 into an MP4 file.
Status encode_video(EncoderInput input);

}  // namespace ombrix::video
