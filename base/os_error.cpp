#include "base/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ombrix {

std::string os_text(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, error);
}

std::string last_os_text() { return os_text(errno); }

}  // namespace ombrix
