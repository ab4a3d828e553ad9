#pragma once
// Opening a log from a web address: `start_log_url` checks the address, requests it (following
// redirects itself), judges the response and its first bytes, registers the download and starts
// `run_url_download`, which streams the log to the page as frames on the page's channel.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/http/http.hpp"
#include "base/url/url.hpp"
#include "framework/channel.hpp"
#include "src/log_url/url_downloads.hpp"

namespace ombrix::log_url {

// How the page explains a refused download.
struct LogUrlError {
    std::string kind;  // invalid, network, auth, http, html, invalid-log
    std::string message;
};

struct LogUrlStart {
    std::uint64_t id = 0;
    std::string final_url;
    std::optional<std::string> content_disposition;
    std::optional<std::uint64_t> content_length;
};

// What start_log_url needs besides the page's arguments.
struct LogUrlHost {
    http::Engine* engine = nullptr;
    ActiveUrlDownloads* downloads = nullptr;
    // Where the download task runs.
    boost::asio::any_io_executor executor;
    // The package version, for the User-Agent.
    std::string version;
    // Whether the calling window still exists; a window closed during the checks gets no download.
    std::function<bool()> window_open = [] { return true; };
    // Raised when the calling page left before the call was answered: the checks stop, and a download
    // already started is cancelled, as the page never learns its id.
    std::stop_token page_left;
    // Waits for the connection and for the first bytes; none of them may take longer than this.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds stall_limit = std::chrono::seconds(30);
};

boost::asio::awaitable<std::expected<LogUrlStart, LogUrlError>> start_log_url(LogUrlHost host, std::string window_label,
                                                                              std::string url,
                                                                              framework::ChannelSender on_event);

// The reason phrase of a status code, or none for a code without one.
std::optional<std::string_view> reason_phrase(int status);

// Whether a redirect to `target` may be followed after the URLs of `requested` (the first request
// and every redirecting response so far); the refusal's sentence otherwise.
std::optional<std::string> log_url_redirect_policy(const Url& target, std::span<const Url> requested);

// ---- the streaming task ------------------------------------------------------------------------

// Room that every body chunk keeps in front of its bytes for a frame's header.
inline constexpr std::size_t kFrameHeaderSize = 9;

struct DownloadTask {
    // Its chunks start with kFrameHeaderSize bytes of room.
    http::Response response;
    // The body bytes that the checks read, at least six.
    std::vector<std::uint8_t> first_bytes;
    bool xz = false;
    std::optional<std::uint64_t> announced_length;
    framework::ChannelSender channel;
    std::stop_token cancel;
    // Raised when the page that asked for the download left before it learnt the download's id.
    std::stop_token page_left;
    std::uint64_t id = 0;
    ActiveUrlDownloads* downloads = nullptr;
};

void spawn_url_download(boost::asio::any_io_executor executor, DownloadTask task);
boost::asio::awaitable<void> run_url_download(DownloadTask task);

// Sends one data frame (type 0, the received count, the bytes) and adds the bytes to `delivered`.
// It does not wait for room on the channel: the task awaits that before it reads or decodes more.
bool send_download_chunk(const framework::ChannelSender& channel, std::uint64_t received,
                         std::span<const std::uint8_t> bytes, std::uint64_t& delivered);

}  // namespace ombrix::log_url
