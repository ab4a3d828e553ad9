#include "src/lib/sync_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>

#include "base/os_error.hpp"

namespace ombrix::files {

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
    TRY_STATUS(refuse_nul(folder.native()));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail(os_text(error.value()));
    std::filesystem::path file = folder / "log-sync.lock";
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return fail(last_os_text());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        return fail(last_os_text());
    }
    m_holder = Holder{caller_label, std::move(fd)};
    return true;
}

Result<bool> lock_sync(SyncLock& lock, const std::string& caller_label, const SyncLockHost& host) {
    return lock.lock(caller_label, host);
}

}  // namespace ombrix::files
