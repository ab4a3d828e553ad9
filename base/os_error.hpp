#pragma once

#include <string>

namespace ombrix {

// The system's text for an errno value followed by " (os error <errno>)", as every OS failure is shown.
std::string os_text(int error);

// os_text(errno), read at the call.
std::string last_os_text();

}  // namespace ombrix
