/*
 * Settles command calls and reads what a page passed with them. An answer, the page's departure
 * and the destruction of the responder compete for one atomic flag, and only the one that sets it
 * first delivers; the others give up. The remaining functions parse channel arguments, look up
 * headers, hand over the raw body and build error texts.
 */
#include "framework/invoke.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace ombrix::framework {

std::string missing_state_text(std::string_view name, std::string_view command) {
    return fmt::format("state `{}` of command `{}` is not managed by the application", name, command);
}

std::string body_too_large_text(std::uint64_t limit) {
    return fmt::format("The call's body is larger than the limit of {} bytes", limit);
}

std::optional<std::uint32_t> channel_id_of(const nlohmann::json& value) {
    static constexpr std::string_view prefix = "__CHANNEL__:";
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    // Ten digits are enough for the largest id, 4294967295, and even 9999999999 fits the 64-bit
    // sum, so the loop cannot overflow before the range check.
    if (!text.starts_with(prefix) || text.size() == prefix.size() || text.size() > prefix.size() + 10)
        return std::nullopt;
    std::uint64_t id = 0;
    for (char c : std::string_view(text).substr(prefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        // "__CHANNEL__:42" gives 4, then 4 * 10 + 2 = 42.
        id = id * 10 + std::uint64_t(c - '0');
    }
    if (id > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

Responder::~Responder() {
    if (!m_answered.exchange(true) && m_deliver) m_deliver(Answer::error(std::string(kDroppedText)));
}

bool Responder::settle_page_left() {
    if (m_answered.exchange(true)) return false;
    // Asked first: a command that answers as it stops finds the call answered already.
    m_left.request_stop();
    m_deliver(Answer::error(std::string(kPageLeftText)));
    return true;
}

bool Responder::answer(Answer answer) {
    if (m_answered.exchange(true)) return false;
    m_deliver(std::move(answer));
    return true;
}

Bytes CommandCall::take_bytes() {
    // Moves the body out, so a later call no longer finds it; a JSON payload gives empty bytes and
    // stays untouched.
    if (auto* bytes = std::get_if<Bytes>(&m_payload)) return std::move(*bytes);
    return {};
}

std::optional<std::string_view> CommandCall::header(std::string_view name) const {
    auto equal = [](std::string_view a, std::string_view b) {
        // The casts matter: std::tolower is undefined for negative values, which a plain char
        // above 127 can have.
        return std::ranges::equal(a, b, [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
    };
    for (const auto& [key, value] : m_headers)
        if (equal(key, name)) return std::string_view(value);
    return std::nullopt;
}

}  // namespace ombrix::framework
