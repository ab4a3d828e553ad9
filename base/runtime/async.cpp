/*
 * Prefixes a detached task's failure text with "ombrix: " and writes it to standard error.
 */
#include "base/runtime/async.hpp"

#include "base/process/standard_streams.hpp"

namespace ombrix::runtime::detail {

void report_detached_failure(const std::string& text) { process::write_error_text("ombrix: " + text + "\n"); }

}  // namespace ombrix::runtime::detail
