#include "src/app/sync_lock.hpp"

#include <filesystem>

#include "base/os_error.hpp"
#include "src/common/file_io.hpp"

namespace ombrix::app {

Result<bool> SyncLock::lock(const std::string& caller_label, const SyncLockHost& host) {
    // The whole check-or-acquire runs under the lock, so two calls never race for the file.
    std::lock_guard guard(m_mutex);
    if (m_holder) {
        if (m_holder->label == caller_label) return true;
        if (host.window_exists(m_holder->label)) return false;
        // The holder's window is gone: the caller takes over the lock this process already holds.
        m_holder->label = caller_label;
        return true;
    }
    std::filesystem::path folder = TRY(host.app_data_folder());
    TRY_STATUS(common::refuse_nul(folder.native()));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail(os_text(error.value()));
    auto lock = TRY(folders::FileLock::try_acquire(folder / "log-sync.lock"));
    if (!lock) return false;
    m_holder.emplace(Holder{caller_label, std::move(*lock)});
    return true;
}

Result<bool> lock_sync(SyncLock& lock, const std::string& caller_label, const SyncLockHost& host) {
    return lock.lock(caller_label, host);
}

}  // namespace ombrix::app
