#include "base/runtime/async.hpp"

#include <fmt/format.h>

namespace ombrix::runtime::detail {

void report_detached_failure(const std::string& text) { fmt::print(stderr, "ombrix: {}\n", text); }

}  // namespace ombrix::runtime::detail
