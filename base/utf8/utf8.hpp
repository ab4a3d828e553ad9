#pragma once
// UTF-8 validation with the fault descriptions that users see when text from outside is not UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ombrix::utf8 {

// Where and how a byte string stops being UTF-8.
struct Utf8Error {
    // Length of the longest prefix that is valid UTF-8.
    std::size_t valid_up_to = 0;
    // Length of the invalid sequence that starts at valid_up_to: the bytes that began a sequence
    // and were still a possible start of one (1 to 3). Empty when the input ended in the middle of
    // a sequence that could still have been completed.
    std::optional<std::size_t> error_len;

    // "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}".
    std::string text() const;
    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// The first fault of bytes, or nothing when they are all valid UTF-8.
std::optional<Utf8Error> find_error(std::string_view bytes);

// Succeeds when bytes are valid UTF-8, else fails with the fault's text.
Status validate(std::string_view bytes);

// Valid UTF-8 kept as it is; every invalid sequence replaced by U+FFFD.
std::string to_lossy(std::string_view bytes);

// Text made safe to print on a terminal: control characters (C0, DEL and the C1 range, which
// terminals read as commands) are written as escapes: \n, \r, \t, else \x1b or \u{9b}.
// Other text is kept, invalid UTF-8 replaced as by to_lossy.
std::string escape_controls(std::string_view text);

// Text as a message shows it: valid UTF-8 kept as it is, each byte of an invalid sequence written as
// \xHH. Paths and texts from outside (servers, children, the system) pass through this wherever a
// message names them, so that the message itself stays UTF-8 and still tells which bytes were there.
std::string shown(std::string_view text);

// "The path {} isn't valid UTF-8", the path in its shown form.
std::string not_utf8_path_text(std::string_view path);

// The path itself when it is valid UTF-8, else the text above: for a path that an answer carries as
// text, which only UTF-8 can be.
Result<std::string> checked_path(std::string path);

}  // namespace ombrix::utf8
