/*
 * Relays camera responses to pages through a map of streams keyed by id. Starting a stream only
 * checks and stores its URL. The first read sends the request and answers the content type, and
 * later reads pull the body on demand, so the page sets the pace. The mutex guards the map and is
 * never held across a wait, while a stream's `reading` flag guards its state. Removing an entry
 * destroys its close signal, which wakes a waiting read.
 */
#include "src/camera_stream/camera_streams.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace ombrix::camera_stream {

namespace {

constexpr std::string_view kBadUrl = "Camera URLs must use HTTP or HTTPS without credentials.";
constexpr std::string_view kClosed = "Camera stream is closed.";
constexpr std::string_view kBusy = "Camera stream is already being read.";

// Ids start at 1 and are shared by all instances in the process, so an id is not reused after its
// stream is closed.
std::uint64_t next_stream_id() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1);
}

// The characters with Unicode's White_Space property, in UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F",
    "\u205F", "\u3000"};

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text) {
    // Repeats until a pass removes nothing, because the table's order need not match the text's:
    // for " \thttp" the first pass drops the space, the second the tab, and the third ends the
    // loop.
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (auto white : kWhiteSpace) {
            if (text.starts_with(white)) text.remove_prefix(white.size()), trimmed = true;
            if (text.ends_with(white)) text.remove_suffix(white.size()), trimmed = true;
        }
    }
    return text;
}

// Releases the stream's one-read admission however the read ends.
class Reading {
public:
    // Doesn't set the flag itself: the caller must already have won it through `exchange`.
    explicit Reading(CameraStreamState& state) : m_state(state) {}
    // Pairs with the acquire in `read_camera_stream`, so the next reader sees the state this one
    // left.
    ~Reading() { m_state.reading.store(false, std::memory_order_release); }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

private:
    CameraStreamState& m_state;
};

// One answer for an unknown id, another window's id and a finished stream, so a page can't tell
// whether a foreign id exists.
Result<http::Bytes> closed() { return fail(std::string(kClosed)); }

}  // namespace

Result<Url> check_camera_url(std::string_view url) {
    auto refused = [] { return fail(std::string(kBadUrl)); };
    std::string_view trimmed = trim_white_space(url);
    auto separator = trimmed.find("://");
    if (separator == std::string_view::npos) return refused();
    std::string_view authority = trimmed.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    auto parsed = Url::parse(url);
    if (!parsed) return refused();
    if (authority.empty() || authority.find('@') != std::string_view::npos) return refused();
    if (parsed->scheme() != "http" && parsed->scheme() != "https") return refused();
    if (!parsed->username().empty() || !parsed->password().empty()) return refused();
    return std::move(*parsed);
}

Result<std::uint64_t> ActiveCameraStreams::start_camera_stream(const std::string& window_label, std::string_view url) {
    auto parsed = TRY(check_camera_url(url));
    const std::uint64_t id = next_stream_id();
    auto state = std::make_shared<CameraStreamState>();
    state->state = Pending{std::move(parsed)};
    std::lock_guard lock(m_mutex);
    m_streams.emplace(id, CameraStream{window_label, std::move(state), {}});
    return id;
}

boost::asio::awaitable<Result<http::Bytes>> ActiveCameraStreams::read_camera_stream(http::Engine& engine,
                                                                                    std::string window_label,
                                                                                    std::uint64_t id) {
    // This local share keeps the state alive when the entry is erased during a wait. It is
    // declared before `Reading`, so it outlives the guard's reference.
    std::shared_ptr<CameraStreamState> stream;
    std::stop_token close;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_streams.find(id);
        if (it == m_streams.end() || it->second.window_label != window_label) co_return closed();
        stream = it->second.stream;
        // Taken under the map's lock, so that every removal from now on is seen.
        close = it->second.close_signal.token();
    }
    // A second read fails at once instead of queueing. The guard is built only after this test,
    // otherwise the refused read would clear the flag of the running one.
    if (stream->reading.exchange(true, std::memory_order_acquire)) co_return fail(std::string(kBusy));
    Reading reading(*stream);
    if (close.stop_requested()) co_return closed();

    if (auto* pending = std::get_if<Pending>(&stream->state)) {
        Url url = std::move(pending->url);
        // Set before the wait, so a request that fails or is cancelled leaves the stream ended:
        // the URL is used once, and later reads answer that the stream is closed.
        stream->state = Ended{};
        // Each camera gets a client of its own: no proxy, no redirects, no time limit and no header
        // of the program's own; a stalled camera is given up by the page, which closes the stream.
        http::Request request{.url = url.href(), .proxy = http::Proxy::None, .read_ahead = 0};
        auto response = co_await engine.get(std::move(request), close);
        // Tested before the response, so that a close is reported as such and not as a transport
        // error.
        if (close.stop_requested()) co_return closed();
        // The client's texts name the phase that failed, never the URL.
        if (!response) co_return fail(response.error().text());
        const int status = response->head().status;
        if (status < 200 || status > 299) co_return fail(fmt::format("Camera responded with HTTP {}.", status));
        // Stays empty when the camera sends no such header. The stream opens all the same, so an
        // empty first answer doesn't mean the end of the body.
        http::Bytes content_type;
        if (const std::string* value = response->head().header("content-type"))
            content_type.assign(value->begin(), value->end());
        stream->state = Open{std::move(*response)};
        co_return content_type;
    }
    // The pointer stays valid across the wait, since only the holder of `reading` replaces the
    // variant's value.
    if (auto* open = std::get_if<Open>(&stream->state)) {
        auto piece = co_await open->response.next(close);
        if (close.stop_requested()) co_return closed();
        if (!piece) {
            stream->state = Ended{};
            co_return fail(piece.error().text());
        }
        // A result without a piece is the regular end of the body. It is answered once as empty
        // bytes; a further read gets the closed text.
        if (!*piece) {
            stream->state = Ended{};
            co_return http::Bytes{};
        }
        co_return std::move(**piece);
    }
    co_return closed();
}

void ActiveCameraStreams::close_camera_stream(const std::string& window_label, std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    auto it = m_streams.find(id);
    if (it != m_streams.end() && it->second.window_label == window_label) m_streams.erase(it);
}

void ActiveCameraStreams::remove_window_camera_streams(const std::string& window_label) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_streams, [&](const auto& entry) { return entry.second.window_label == window_label; });
}

bool ActiveCameraStreams::contains(std::uint64_t id) const {
    std::lock_guard lock(m_mutex);
    return m_streams.contains(id);
}

}  // namespace ombrix::camera_stream
