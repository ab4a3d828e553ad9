#pragma once
// The `http` plugin's requests on libcurl: `fetch` registers a request after checking its URL against
// the scope, `fetch_send` starts it and answers once the response head has arrived, `fetch_read_body`
// hands the body over piece by piece as it streams in, and the two cancel commands stop a request or
// its body. Each transfer runs on a thread of its own; the calls block only the caller's thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "framework/plugins/resources/resource_ids.hpp"
#include "framework/plugins/http/url_scope.hpp"

namespace ombrix::plugins::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;
    std::optional<std::uint64_t> connect_timeout_ms;
    // Redirections followed before the redirecting response itself is answered; none follows none.
    std::uint32_t max_redirections = 20;
};

struct FetchResponse {
    std::uint32_t rid = 0;
    long status = 0;
    std::string status_text;
    HeaderList headers;
    std::string url;  // after redirections
};

// The text for a URL outside the scope, for the first request and for every redirection.
std::string url_not_allowed_text(std::string_view url);

class HttpClient {
public:
    explicit HttpClient(SharedResourceIds ids = std::make_shared<ResourceIds>());
    // Cancels every request still held and waits for their threads.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Checks the URL against the scope, which is kept for the redirections, and answers the request's id.
    Result<std::uint32_t> fetch(const UrlScope& scope, FetchRequest request);
    // Starts the transfer and waits until the response head has arrived, or the request failed or was
    // cancelled.
    Result<FetchResponse> fetch_send(std::uint32_t rid);
    // The next piece of the body as it arrives; none once the body has ended, after which the request
    // is forgotten.
    Result<std::optional<std::string>> fetch_read_body(std::uint32_t rid);
    // Stops the request wherever it is; a waiting fetch_send answers "Request canceled".
    Status fetch_cancel(std::uint32_t rid);
    // Stops reading the body and forgets the request.
    Status fetch_cancel_body(std::uint32_t rid);

    // Cancels every request held; waiting calls answer "Request canceled".
    void cancel_all();

    // Requests held, for checking that finished and cancelled ones are let go.
    std::size_t size() const;

    struct Transfer;

private:
    Result<std::shared_ptr<Transfer>> find(std::uint32_t rid) const;
    std::shared_ptr<Transfer> take(std::uint32_t rid);

    mutable std::mutex m_mutex;
    SharedResourceIds m_ids;
    std::map<std::uint32_t, std::shared_ptr<Transfer>> m_transfers;
};

}  // namespace ombrix::plugins::http
