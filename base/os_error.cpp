#include "base/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8/utf8.hpp"

namespace ombrix {

std::string os_text(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    // The text follows the locale's character set, which need not be UTF-8.
    return fmt::format("{} (os error {})", utf8::shown(text), error);
}

std::string last_os_text() { return os_text(errno); }

}  // namespace ombrix
