#pragma once
// One command call as the program's command handler receives it, and its answer.
// Everything here is free of GTK so that commands and their tests build and run without a display.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process/unique_fd.hpp"
#include "base/result.hpp"
#include "framework/channel.hpp"
#include "framework/handles.hpp"
#include "framework/state.hpp"
#include "framework/web_extension/protocol.hpp"

namespace ombrix::framework {

// Request headers in the order sent; names are lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// A call's payload: a JSON value (normally an object of arguments) or raw bytes.
using Payload = std::variant<nlohmann::json, Bytes>;

struct Answer {
    enum class Kind { Json, Raw, Error, JsonText, RawParts, RawFile };
    Kind kind = Kind::Json;
    nlohmann::json value;  // the result for Json, the error value (normally a text) for Error
    Bytes bytes;           // the result for Raw
    // JsonText: the exact text the page receives, one JSON value written elsewhere, so that a record
    // keeps the order of its fields; `value` may hold the same content for readers inside the host.
    std::string text;
    // RawParts: the raw answer's size; every byte of it went to the page before, through RawPartSink.
    std::uint64_t size = 0;
    // RawFile: a sealed memory file that holds the raw answer, handed to the page as it is.
    std::shared_ptr<UniqueFd> file;

    static Answer json(nlohmann::json value) { return {Kind::Json, std::move(value), {}}; }
    static Answer raw(Bytes bytes) { return {Kind::Raw, nullptr, std::move(bytes)}; }
    // A JSON result that reaches the page as written, so that objects keep the order of their members.
    // The sender vouches that the text is one valid JSON value.
    static Answer json_text(std::string text) { return {Kind::JsonText, nullptr, {}, std::move(text)}; }
    static Answer json_text(nlohmann::json value, std::string text) {
        return {Kind::JsonText, std::move(value), {}, std::move(text)};
    }
    static Answer error(std::string text) { return {Kind::Error, std::move(text), {}}; }
    static Answer raw_parts(std::uint64_t size) { return {Kind::RawParts, nullptr, {}, {}, size}; }
    static Answer raw_file(UniqueFd file) {
        return {Kind::RawFile, nullptr, {}, {}, 0, std::make_shared<UniqueFd>(std::move(file))};
    }
    // An error that reaches the page as a JSON object rather than a text.
    static Answer error_value(nlohmann::json value) { return {Kind::Error, std::move(value), {}}; }
};

// The largest raw body a call may carry: 4 GiB. Every transport refuses a larger one with
// body_too_large_text() before it reserves or reads anything of it.
inline constexpr std::uint64_t kBodyLimit = std::uint64_t(4) << 30;
// "The call's body is larger than the limit of {} bytes".
std::string body_too_large_text(std::uint64_t limit = kBodyLimit);

// The text a page receives when a call was dropped without an answer.
inline constexpr std::string_view kDroppedText = "the command ended without an answer";
// The text a page receives for a call that was still running when its document left the view (for an
// outside page, another document, or with the window); a document that comes back from the
// back/forward cache finds its calls settled.
inline constexpr std::string_view kPageLeftText = pipe::kPageLeftText;

// Where a transport can, a raw answer reaches the page in parts while its maker is still making the
// rest; the answer itself (Answer::raw_parts) then only tells the final size. Used from one thread.
class RawPartSink {
public:
    virtual ~RawPartSink() = default;
    // Hands on a copy of `bytes` as the answer's bytes from `offset`; `expected` is the size the answer
    // is expected to have. Waits while many parts are on their way; answers false once the page can no
    // longer receive them, or has taken none for the take limit (TakeWatch), as a channel.
    virtual bool send(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::uint64_t expected) = 0;
    // Waits, bounded the same way, until the page has taken every part sent; answers whether it did.
    virtual bool finish() = 0;
    // Whether the page can still receive parts.
    virtual bool receiving() const { return true; }
    // Waits, bounded, until the call's answer has room on its way to the page as a memory file, before
    // that file is made, so that many answers at once never hold more files than the page takes in
    // turn; the room goes with the answer. False once the page cannot receive it or the wait was too
    // long (the answer then waits its turn as it is). For threads that may wait.
    virtual bool wait_answer_room() { return true; }
};

// Shared by every copy of a call's answer handle. The first answer wins; when the last holder goes
// away unanswered, the page receives kDroppedText, so a call can never hang.
class Responder {
public:
    using Deliver = std::move_only_function<void(Answer)>;
    explicit Responder(Deliver deliver) : m_deliver(std::move(deliver)) {}
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // Answers once from any thread; later answers are ignored and answer false.
    bool answer(Answer answer);
    bool answered() const { return m_answered.load(); }
    // The calling document left before the call was answered: it is answered with kPageLeftText, and
    // the work still running for it is asked to stop (page_left()). Answers false, and asks nothing,
    // when the call was answered already.
    bool settle_page_left();
    // Raised once the call was settled because its document left: nobody waits for what the work
    // would give any more, so work that can be cancelled stops as a cancel would stop it.
    std::stop_token page_left() const { return m_left.get_token(); }
    // The way to send a raw answer in parts, where the call's transport has one.
    void set_parts(std::shared_ptr<RawPartSink> parts) { m_parts = std::move(parts); }
    const std::shared_ptr<RawPartSink>& parts() const { return m_parts; }

private:
    Deliver m_deliver;
    std::shared_ptr<RawPartSink> m_parts;
    std::atomic<bool> m_answered{false};
    std::stop_source m_left;
};

class CommandCall {
public:
    CommandCall(std::string name, Payload payload, Headers headers, std::shared_ptr<WindowHandle> window,
                std::shared_ptr<ChannelSink> channels, AppHandle* app, const StateRegistry* states,
                std::shared_ptr<Responder> responder)
        : m_name(std::move(name)), m_payload(std::move(payload)), m_headers(std::move(headers)),
          m_window(std::move(window)), m_channels(std::move(channels)), m_app(app), m_states(states),
          m_responder(std::move(responder)) {}

    CommandCall(CommandCall&&) = default;
    CommandCall& operator=(CommandCall&&) = default;

    const std::string& name() const { return m_name; }
    const Payload& payload() const { return m_payload; }
    bool is_raw() const { return std::holds_alternative<Bytes>(m_payload); }
    // The JSON payload, or null for a raw one.
    const nlohmann::json* json() const { return std::get_if<nlohmann::json>(&m_payload); }
    // The raw body, or null for a JSON payload.
    const Bytes* bytes() const { return std::get_if<Bytes>(&m_payload); }
    Bytes take_bytes();
    const Headers& headers() const { return m_headers; }
    // The first header of this name (compared without case), or none.
    std::optional<std::string_view> header(std::string_view name) const;

    // The calling window; null only for a call that came from no window.
    const std::shared_ptr<WindowHandle>& window() const { return m_window; }
    std::string window_label() const { return m_window ? m_window->label() : std::string(); }
    AppHandle* app() const { return m_app; }

    template <class T>
    Result<T*> state(std::string_view name) const {
        if (!m_states) return fail(missing_state_text(name, m_name));
        return m_states->get<T>(name, m_name);
    }

    // A sender for the channel whose id the page passed; it sends to the calling web view.
    ChannelSender channel(std::uint32_t id) const { return ChannelSender(m_channels, id); }

    bool answer(Answer answer) const { return m_responder && m_responder->answer(std::move(answer)); }
    bool answer_json(nlohmann::json value) const { return answer(Answer::json(std::move(value))); }
    bool answer_raw(Bytes bytes) const { return answer(Answer::raw(std::move(bytes))); }
    bool answer_error(std::string text) const { return answer(Answer::error(std::move(text))); }
    // Answers a Result: its value as JSON, or its error text.
    template <class T>
    bool answer_result(const Result<T>& result) const {
        if (!result) return answer_error(result.error());
        if constexpr (std::is_void_v<T>) return answer_json(nullptr);
        else return answer_json(nlohmann::json(*result));
    }
    bool answered() const { return m_responder && m_responder->answered(); }
    const std::shared_ptr<Responder>& responder() const { return m_responder; }
    // Raised once the calling document left the view before the call was answered (Responder).
    std::stop_token page_left() const { return m_responder ? m_responder->page_left() : std::stop_token(); }
    // Null unless the raw answer can go to the page in parts (Answer::raw_parts).
    std::shared_ptr<RawPartSink> raw_parts() const { return m_responder ? m_responder->parts() : nullptr; }
    // Whether the call's transport hands memory files to the page as they are (Answer::raw_file);
    // elsewhere such an answer is read into bytes first.
    bool takes_files() const { return raw_parts() != nullptr; }

private:
    std::string m_name;
    Payload m_payload;
    Headers m_headers;
    std::shared_ptr<WindowHandle> m_window;
    std::shared_ptr<ChannelSink> m_channels;
    AppHandle* m_app = nullptr;
    const StateRegistry* m_states = nullptr;
    std::shared_ptr<Responder> m_responder;
};

// The program's command handler: takes each call of an own command. Answers false for a name it does
// not know, dropping the call; the framework then answers "Command {} not found".
using CommandHandler = std::function<bool(CommandCall)>;

}  // namespace ombrix::framework
