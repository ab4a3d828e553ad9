#pragma once
// Paths granted through dialogs stay granted across runs: every new grant of the file-system scope is
// written to a file in the app data folder, and the next run grants them again at start.

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/plugins/fs/scope.hpp"

namespace ombrix::plugins::persisted_scope {

inline constexpr std::string_view kFileName = "persisted-scope.json";

// The file in the app data folder.
Result<std::filesystem::path> default_file();

// The grants kept in the file; none when it does not exist. An unreadable or malformed file fails.
Result<std::vector<fs::Grant>> load(const std::filesystem::path& file);
// Replaces the file whole, owner-only, creating its folder when missing.
Status save(const std::filesystem::path& file, const std::vector<fs::Grant>& grants);

// Grants what the file keeps (a kept path that no longer resolves is skipped) and writes the file
// again on every new grant. A malformed file is left as it is and counts as empty until the next
// grant replaces it.
Status attach(fs::FsScope& scope, const std::filesystem::path& file);

}  // namespace ombrix::plugins::persisted_scope
