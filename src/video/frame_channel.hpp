#pragma once
// The frame channel of one video export: a first-in first-out queue with room for a fixed number of
// captured frames, many sending ends and one receiving end. A send waits while the queue is full and
// fails once the receiving end is gone; the channel counts as closed once every sending end is gone, and
// the receiver still gets every frame queued before that.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "src/capture/capture.hpp"

namespace ombrix::video {

// One frame of an export, as the capture answered it: pixels that are ready, or the engine's picture
// with the area to cut out of it. A picture is converted on the encoder thread (cut out, or straight
// into the encoder's planes), so that the command that captured it answers as soon as it is queued.
class Frame {
public:
    Frame() = default;
    Frame(capture::CapturedImage image) : m_image(std::move(image)) {}
    Frame(capture::CapturedPicture picture)
        : m_image{picture.area.width, picture.area.height, {}},
          m_picture(std::make_shared<const capture::CapturedPicture>(std::move(picture))) {}

    std::uint32_t width() const { return m_image.width; }
    std::uint32_t height() const { return m_image.height; }

    // The engine's picture while the cut-out is still to be made.
    const capture::CapturedPicture* picture() const { return m_picture.get(); }

    // The straight RGBA pixels, moved out of the frame, which is left empty. A cut-out reuses `storage`
    // when it has room; the engine's picture is let go of once the cut-out is made.
    capture::CapturedImage take_image(std::vector<std::uint8_t> storage = {}) {
        if (auto picture = std::move(m_picture)) {
            m_image = {};
            return picture->image(std::move(storage));
        }
        return std::exchange(m_image, {});
    }

private:
    // The pixels when they are ready; only the size while `m_picture` holds the frame.
    capture::CapturedImage m_image;
    std::shared_ptr<const capture::CapturedPicture> m_picture;
};

namespace detail {
struct FrameQueue {
    explicit FrameQueue(std::size_t capacity) : capacity(capacity) {}
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Frame> frames;
    std::size_t senders = 0;
    bool receiver_gone = false;
};
}  // namespace detail

class FrameSender {
public:
    FrameSender() = default;
    FrameSender(const FrameSender& other) : m_queue(other.m_queue) { attach(); }
    FrameSender(FrameSender&& other) noexcept : m_queue(std::move(other.m_queue)) {}
    FrameSender& operator=(FrameSender other) noexcept {
        std::swap(m_queue, other.m_queue);
        return *this;
    }
    ~FrameSender() { reset(); }

    // Queues the frame, waiting while the queue is full. False, with the frame dropped, once the
    // receiving end is gone.
    bool send(Frame frame) {
        if (!m_queue) return false;
        std::unique_lock lock(m_queue->mutex);
        m_queue->changed.wait(lock, [&] { return m_queue->receiver_gone || m_queue->frames.size() < m_queue->capacity; });
        if (m_queue->receiver_gone) return false;
        m_queue->frames.push_back(std::move(frame));
        m_queue->changed.notify_all();
        return true;
    }

    enum class Offer { Queued, Full, Gone };
    // Queues the frame only when that needs no wait. Full leaves the frame with the caller; Gone drops it.
    Offer try_send(Frame& frame) {
        if (!m_queue) return Offer::Gone;
        std::lock_guard lock(m_queue->mutex);
        if (m_queue->receiver_gone) {
            frame = Frame();
            return Offer::Gone;
        }
        if (m_queue->frames.size() >= m_queue->capacity) return Offer::Full;
        m_queue->frames.push_back(std::move(frame));
        m_queue->changed.notify_all();
        return Offer::Queued;
    }

    // Gives up this sending end; the last one closes the channel.
    void reset() {
        auto queue = std::move(m_queue);
        if (!queue) return;
        std::lock_guard lock(queue->mutex);
        if (--queue->senders == 0) queue->changed.notify_all();
    }

    explicit operator bool() const { return m_queue != nullptr; }

private:
    friend std::pair<FrameSender, class FrameReceiver> frame_channel(std::size_t capacity);
    explicit FrameSender(std::shared_ptr<detail::FrameQueue> queue) : m_queue(std::move(queue)) { attach(); }
    void attach() {
        if (!m_queue) return;
        std::lock_guard lock(m_queue->mutex);
        ++m_queue->senders;
    }
    std::shared_ptr<detail::FrameQueue> m_queue;
};

class FrameReceiver {
public:
    FrameReceiver() = default;
    FrameReceiver(FrameReceiver&&) noexcept = default;
    FrameReceiver& operator=(FrameReceiver&& other) noexcept {
        if (this != &other) {
            close();
            m_queue = std::move(other.m_queue);
        }
        return *this;
    }
    // Gone receivers fail every waiting and later send; queued frames are freed.
    ~FrameReceiver() { close(); }

    // The next frame, waiting while none is queued; none once the channel is closed and empty.
    std::optional<Frame> receive() {
        if (!m_queue) return std::nullopt;
        std::unique_lock lock(m_queue->mutex);
        m_queue->changed.wait(lock, [&] { return !m_queue->frames.empty() || m_queue->senders == 0; });
        if (m_queue->frames.empty()) return std::nullopt;
        Frame frame = std::move(m_queue->frames.front());
        m_queue->frames.pop_front();
        m_queue->changed.notify_all();
        return frame;
    }

    // Waits at most `pause` while no further frame is queued and the channel is open.
    void pause_while_idle(std::chrono::milliseconds pause) {
        if (!m_queue) return;
        std::unique_lock lock(m_queue->mutex);
        m_queue->changed.wait_for(lock, pause, [&] { return !m_queue->frames.empty() || m_queue->senders == 0; });
    }

    void close() {
        auto queue = std::move(m_queue);
        if (!queue) return;
        std::deque<Frame> dropped;
        std::lock_guard lock(queue->mutex);
        queue->receiver_gone = true;
        dropped.swap(queue->frames);
        queue->changed.notify_all();
    }

private:
    friend std::pair<FrameSender, FrameReceiver> frame_channel(std::size_t capacity);
    explicit FrameReceiver(std::shared_ptr<detail::FrameQueue> queue) : m_queue(std::move(queue)) {}
    std::shared_ptr<detail::FrameQueue> m_queue;
};

inline std::pair<FrameSender, FrameReceiver> frame_channel(std::size_t capacity = 2) {
    auto queue = std::make_shared<detail::FrameQueue>(capacity);
    return {FrameSender(queue), FrameReceiver(queue)};
}

}  // namespace ombrix::video
