#pragma once
// The program's folders: the per-user folders of the desktop's base-directory convention under the
// identifier `studio.ombrix`, the documents and temporary folders, and the private per-user runtime
// folder that holds the agent sockets and the single-instance lock.

#include "base/result.hpp"

#include <filesystem>
#include <string_view>

namespace ombrix::folders {

inline constexpr std::string_view kIdentifier = "studio.ombrix";

// The text every lookup answers when it cannot tell where the user's home is.
inline constexpr std::string_view kUnknownPath = "unknown path";

// Names a folder that stands in for the home of the user's account entry (an absolute path; anything
// else is ignored). Only tests set it: with it, the fixed runtime folder lies below it and
// /run/user/<uid> is not used, so a test never reads or writes the real user's runtime folder.
inline constexpr const char* kTestHomeVariable = "OMBRIX_TEST_HOME";

// $HOME, else the home folder of the user's account entry.
Result<std::filesystem::path> home_folder();

// ($XDG_CONFIG_HOME or ~/.config)/studio.ombrix, and the same for data (~/.local/share) and cache
// (~/.cache). A variable that is empty or holds a relative path is ignored, as the convention says.
Result<std::filesystem::path> config_folder();
Result<std::filesystem::path> data_folder();
Result<std::filesystem::path> cache_folder();

// $XDG_DOCUMENTS_DIR, else the entry of that name in user-dirs.dirs of the config home, else ~/Documents.
Result<std::filesystem::path> documents_folder();

// $TMPDIR when it names an absolute path, else /tmp.
std::filesystem::path temporary_folder();

// The private folder of the current user for sockets and locks, created when missing. Every process of
// the user must find the same one, whatever its environment: the fixed folder is /run/user/<uid> when
// that is private to the user, else ~/.cache/studio.ombrix-runtime in the home of the user's account
// entry (never a name in a folder that others can write). XDG_RUNTIME_DIR, when it names a private
// folder of the user, is used instead, and a link in the fixed folder records it, so that a process
// started without the variable comes to the same folder; that link is followed while its folder stays
// private. OMBRIX_RUNTIME_DIR, when set, names another folder (for tests). A folder that is a link, is
// not a folder, belongs to someone else or is open to others is refused.
Result<std::filesystem::path> runtime_folder();

// The name of the link in the fixed runtime folder that records the folder where the user's processes meet.
inline constexpr std::string_view kMeetingPointer = "studio.ombrix-runtime-folder";

// The fixed runtime folder, found from the user id alone (see runtime_folder), created when missing.
Result<std::filesystem::path> fixed_runtime_folder();

// Creates the folder with mode 0700 when missing, then checks that it is a folder and not a link, that
// the current user owns it and that its mode is exactly 0700.
Status ensure_private_folder(const std::filesystem::path& folder);

// The checks of ensure_private_folder on a folder that is already there; creates nothing.
Status check_private_folder(const std::filesystem::path& folder);

}  // namespace ombrix::folders
