#pragma once
// The relay of network camera streams to pages: a page starts a stream with the camera's URL, reads
// the response's content type and then the body piece by piece, and closes it. Streams belong to the
// window that started them; only that window reads or closes them, and its clean-up removes them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/http/http.hpp"
#include "base/result.hpp"
#include "base/runtime/drop_signal.hpp"
#include "base/url/url.hpp"

namespace ombrix::camera_stream {

// What one stream is at: its URL before the first read, its response while the body is relayed, or
// nothing once the URL has been used or the body has ended.
struct Pending {
    Url url;
};
struct Open {
    http::Response response;
};
struct Ended {};

// Shared between the stream's entry and the read that runs on it. `reading` admits one read at a
// time; only its holder touches `state`.
struct CameraStreamState {
    std::atomic<bool> reading{false};
    std::variant<Pending, Open, Ended> state;
};

struct CameraStream {
    std::string window_label;
    std::shared_ptr<CameraStreamState> stream;
    // Destroyed with the entry, which ends a read that waits on the stream.
    runtime::DropSignal close_signal;
};

class ActiveCameraStreams {
public:
    // Checks the URL and registers a new stream of the window; answers its id. Makes no request.
    Result<std::uint64_t> start_camera_stream(const std::string& window_label, std::string_view url);
    // The content type on the first read, then the body's pieces, then an empty answer at its end.
    boost::asio::awaitable<Result<http::Bytes>> read_camera_stream(http::Engine& engine, std::string window_label,
                                                                   std::uint64_t id);
    // Removes the window's stream; another window's id, or an unknown one, changes nothing.
    void close_camera_stream(const std::string& window_label, std::uint64_t id);
    // Removes every stream of the window.
    void remove_window_camera_streams(const std::string& window_label);

    bool contains(std::uint64_t id) const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::uint64_t, CameraStream> m_streams;
};

// The URL a camera may be reached at: http or https, with a host and no credentials.
Result<Url> check_camera_url(std::string_view url);

}  // namespace ombrix::camera_stream
