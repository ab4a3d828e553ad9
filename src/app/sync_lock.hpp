#pragma once
// The right to sync robot logs: one window of one process at a time. Across processes an exclusive
// lock on `log-sync.lock` in the app data folder decides; within the process, the holder's label.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/folders/files.hpp"

namespace ombrix::app {

struct SyncLockHost {
    // Whether a window with this label exists now.
    std::function<bool(std::string_view label)> window_exists;
    // The app data folder, or the text "unknown path" when it cannot be determined.
    std::function<Result<std::filesystem::path>()> app_data_folder;
};

class SyncLock {
public:
    Result<bool> lock(const std::string& caller_label, const SyncLockHost& host);

private:
    struct Holder {
        std::string label;
        folders::FileLock file;  // held until the process ends
    };
    std::mutex m_mutex;
    std::optional<Holder> m_holder;
};

// true when the calling window holds the right to sync now, false when another window or process does.
Result<bool> lock_sync(SyncLock& lock, const std::string& caller_label, const SyncLockHost& host);

}  // namespace ombrix::app
