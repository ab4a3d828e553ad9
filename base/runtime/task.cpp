/*
 * Numbers tasks and words their failures for the user. Exception messages go through quoted(),
 * which first turns the text into valid UTF-8 and then walks it by code point, as the decoder does
 * no checking of its own.
 */
#include "base/runtime/task.hpp"

#include <atomic>
#include <stdexcept>

#include <fmt/format.h>

#include "base/utf8/utf8.hpp"

namespace ombrix::runtime {

namespace {
std::atomic<std::uint64_t> g_next_id{1};

// Decodes the code point of valid UTF-8 text at i and moves i past it.
char32_t decode_at(std::string_view s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the lead byte's payload bits. For 0xC3 0xA9, 0x7F >> 2 is 0x1F, leaving 3;
    // the loop then gives 3 << 6 | 0x29 = 0xE9.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += length;
    return c;
}
}  // namespace

// Relaxed order is enough: the atomic add alone keeps numbers distinct, and no other data depends
// on it.
std::uint64_t next_task_id() { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

std::string task_failure_text(std::uint64_t id, std::exception_ptr error) {
    try {
        // A null pointer skips the throw and ends in the text without a message, like an exception
        // of a foreign type.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return fmt::format("task {} panicked with message {}", id, quoted(e.what()));
    } catch (...) {
    }
    return fmt::format("task {} panicked", id);
}

std::string task_cancelled_text(std::uint64_t id) { return fmt::format("task {} was cancelled", id); }

std::string quoted(std::string_view raw) {
    const std::string text = utf8::to_lossy(raw);
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = decode_at(text, i);
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c < 0xA0)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else out.append(text, start, i - start);
        }
    }
    out += '"';
    return out;
}

}  // namespace ombrix::runtime
