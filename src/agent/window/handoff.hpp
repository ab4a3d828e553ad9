#pragma once
// The seam between a window's agent connections and its page: requests go to the page as
// WindowRequest messages on the page's channel, and the page's answers come back through
// agent_respond, which completes the one-shot reply slot of the waiting connection.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace ombrix::runtime {
template <class T>
class ReplySender;
}

namespace ombrix::agent::window {

struct AgentWindow;

// The JSON-RPC error object, written as `code` then `message`.
struct RpcError {
    std::int64_t code = 0;
    std::string message;

    static constexpr std::string_view json_name = "RpcError";
    static constexpr auto json_fields() {
        return std::tuple{json::field("code", &RpcError::code), json::field("message", &RpcError::message)};
    }
    friend bool operator==(const RpcError&, const RpcError&) = default;
};

inline constexpr std::int64_t kServerError = -32000;

// What a page answers to one request: a result value or an error.
using PageReply = std::variant<json::Value, RpcError>;

// The sending ends of the reply slots of requests that wait for the page, by request id.
struct ReplySenderDelete {
    void operator()(runtime::ReplySender<PageReply>* sender) const;
};
using PendingReply = std::unique_ptr<runtime::ReplySender<PageReply>, ReplySenderDelete>;
using PendingRequests = std::unordered_map<std::uint64_t, PendingReply>;

// The channel to a window's page. The host sends each request as the compact JSON text of one
// message; the page's handler receives it as the parsed object.
class PageChannel {
public:
    virtual ~PageChannel() = default;
    // Fails with the channel's own text when the message cannot be carried. Never waits.
    virtual Status send(std::string json_text) = 0;
    // Completes once the page has taken enough of what was sent before for one more message, or once
    // the channel can carry nothing more (a send then fails); at once for channels without a limit.
    virtual boost::asio::awaitable<void> room();
};

// The host-to-page message: `method`, `id`, and for a call `name` and `args`, in this order.
struct WindowRequest {
    enum class Method { Info, Call };
    Method method = Method::Info;
    std::uint64_t id = 0;
    std::string name;
    json::Value args;
};

// {"method":"info","id":N} or {"method":"call","id":N,"name":...,"args":...}.
std::string write_window_request(const WindowRequest& request);

// Sends the request to the page as one message.
Status encode_window_request(PageChannel& channel, WindowRequest request);

// Completes the pending request of that id with the page's reply. An id that does not wait (never
// issued, answered before, or dropped by a reload) changes nothing, and neither does a reply whose
// waiting connection has gone.
void complete_pending_request(AgentWindow& window, std::uint64_t id, PageReply reply);

// Releases every pending request without a reply: their connections answer that the window reloaded.
void drop_pending_requests(AgentWindow& window);

}  // namespace ombrix::agent::window
