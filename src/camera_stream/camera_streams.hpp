#pragma once
// The managed state of camera streams relayed to pages: stream id → stream with the label of the
// window that started it. The relay itself is not part of this build; a stream here is its sending
// side, and dropping it closes the stream and wakes the reader that waits on it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ombrix::camera_stream {

// The host's side of one stream. Destroying it is what closes the stream.
class StreamSender {
public:
    virtual ~StreamSender() = default;
};

struct CameraStream {
    std::string owner_label;
    std::unique_ptr<StreamSender> sender;
};

class ActiveCameraStreams {
public:
    void insert(std::uint64_t id, CameraStream stream);
    bool contains(std::uint64_t id) const;
    // Removes every stream of the window under one hold of the lock; the streams are closed after the
    // lock is released. Answers how many there were.
    std::size_t remove_owned_by(const std::string& label);

private:
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, CameraStream> m_streams;
};

}  // namespace ombrix::camera_stream
