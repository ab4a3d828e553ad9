#pragma once
// Saving bytes that a page made (a live recording, a file fetched from team storage) into a local file.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "src/lib/request_headers.hpp"

namespace ombrix::files {

// Writes the raw body to the absolute path of the `path` header, or, without it, to a new owner-only
// folder "ombrix-<ms>" in the temporary folder under the `name` header's last component (else
// "live.wpilog"). The file is replaced whole or not at all. Answers the written path.
Result<std::string> save_live_export(const RawRequest& request);

// The same with the clock read by the caller, in milliseconds since 1970.
Result<std::string> save_live_export_at(const RawRequest& request, std::uint64_t now_ms);

// The last component of a name written as a Windows or POSIX path, or none when it has none.
std::optional<std::string> last_name_component(std::string_view name);

}  // namespace ombrix::files
