/*
 * Guards the table of running downloads with one mutex, so that cancelling, closing a window and a
 * task's own end may come from different threads. Whichever comes first takes the entry out, and
 * the others find nothing.
 */
#include "src/log_url/url_downloads.hpp"

#include <atomic>
#include <optional>

namespace ombrix::log_url {

void ActiveUrlDownloads::register_download(std::uint64_t id, UrlDownload download) {
    std::lock_guard lock(m_mutex);
    m_downloads.emplace(id, std::move(download));
}

void ActiveUrlDownloads::cancel_download(std::uint64_t id) {
    // Declared before the lock and so destroyed after it: the removed signal is dropped when the
    // mutex is free again.
    std::optional<UrlDownload> removed;
    std::lock_guard lock(m_mutex);
    auto it = m_downloads.find(id);
    if (it == m_downloads.end()) return;
    it->second.cancel_signal.raise();
    removed.emplace(std::move(it->second));
    m_downloads.erase(it);
}

void ActiveUrlDownloads::cancel_window_downloads(const std::string& label) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_downloads.begin(); it != m_downloads.end();) {
        if (it->second.window_label == label) {
            it->second.cancel_signal.raise();
            // `erase` gives the next entry; the old iterator is no longer valid.
            it = m_downloads.erase(it);
        } else {
            ++it;
        }
    }
}

void ActiveUrlDownloads::remove_download(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    m_downloads.erase(id);
}

bool ActiveUrlDownloads::contains(std::uint64_t id) const {
    std::lock_guard lock(m_mutex);
    return m_downloads.contains(id);
}

std::size_t ActiveUrlDownloads::size() const {
    std::lock_guard lock(m_mutex);
    return m_downloads.size();
}

std::uint64_t next_download_id() {
    static std::atomic<std::uint64_t> counter{1};
    // Gives the value before the addition, so ids run 1, 2, 3 even across threads.
    return counter.fetch_add(1);
}

}  // namespace ombrix::log_url
