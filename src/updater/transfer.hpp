#pragma once
// The updater's requests on the shared HTTP layer: the feed request and the package download, with
// their redirects (https only, as the first request), limits, progress and the texts a page sees.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "src/updater/release.hpp"

namespace ombrix::http {
class Engine;
}

namespace ombrix::updater {

// The standard reason phrase of an HTTP status, "<unknown status code>" for a code without one.
std::string_view reason_phrase(int status);

// The length a response announces: the first Content-Length value when it reads as an unsigned 64-bit
// decimal number with an optional leading plus sign; any other value counts as no length.
std::optional<std::uint64_t> announced_length(const std::vector<std::pair<std::string, std::string>>& headers);

// The whole percentages a download reports: one per change, only while a non-zero length is
// announced, capped at 100.
class DownloadProgress {
public:
    explicit DownloadProgress(std::optional<std::uint64_t> announced) : m_announced(announced) {}
    // Counts a chunk; answers the percentage to send when it differs from the last one sent.
    std::optional<int> add(std::uint64_t length);

private:
    std::optional<std::uint64_t> m_announced;
    std::uint64_t m_received = 0;
    std::optional<int> m_last;
};

inline constexpr std::string_view kFeedStatusText = "Could not fetch a valid release JSON from the remote";
// Followed by the URL of a feed, package or redirect that is not https.
inline constexpr std::string_view kNotHttps = "Updates are fetched over https only, which this URL doesn't use:";

// GET of the handle's feed: nothing for 204, the judged release for another 2xx, and the texts of the
// feed table otherwise.
boost::asio::awaitable<Result<std::optional<PendingUpdate>>> check_feed(http::Engine& engine, const ChannelUpdater& updater);

// GET of the pending update's package, collected in memory and verified; `percent` receives each
// progress percentage. Answers the bytes only when the signature verified. Without a usable update key
// nothing is requested.
boost::asio::awaitable<Result<std::string>> download_package(http::Engine& engine, const PendingUpdate& update,
                                                             std::function<void(int)> percent);

}  // namespace ombrix::updater
