#include "src/agent/window/handoff.hpp"

#include <utility>
#include <vector>

#include "base/runtime/reply.hpp"
#include "src/agent/window/registry.hpp"

namespace ombrix::agent::window {

void ReplySenderDelete::operator()(runtime::ReplySender<PageReply>* sender) const { delete sender; }

boost::asio::awaitable<void> PageChannel::room() { co_return; }

std::string write_window_request(const WindowRequest& request) {
    std::string text = R"({"method":)";
    json::write_string(text, request.method == WindowRequest::Method::Info ? "info" : "call");
    text += R"(,"id":)";
    text += std::to_string(request.id);
    if (request.method == WindowRequest::Method::Call) {
        text += R"(,"name":)";
        json::write_string(text, request.name);
        text += R"(,"args":)";
        json::write_to(text, request.args);
    }
    text += '}';
    return text;
}

Status encode_window_request(PageChannel& channel, WindowRequest request) {
    return channel.send(write_window_request(request));
}

void complete_pending_request(AgentWindow& window, std::uint64_t id, PageReply reply) {
    window.pending.with([&](PendingRequests& pending) {
        auto it = pending.find(id);
        if (it == pending.end()) return;
        PendingReply entry = std::move(it->second);
        pending.erase(it);
        // Completing only queues the waiting connection's resumption on its own executor, so it is
        // safe under the lock; a connection that has gone simply refuses the reply.
        entry->send(std::move(reply));
    });
}

void drop_pending_requests(AgentWindow& window) {
    std::vector<PendingReply> dropped;
    window.pending.with([&](PendingRequests& pending) {
        dropped.reserve(pending.size());
        for (auto& [id, entry] : pending) dropped.push_back(std::move(entry));
        // clear() keeps the table's buckets for the requests of the next page.
        pending.clear();
    });
    // Released outside the lock: each waiting connection then answers that the window reloaded.
}

}  // namespace ombrix::agent::window
