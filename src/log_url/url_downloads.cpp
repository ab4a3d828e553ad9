#include "src/log_url/url_downloads.hpp"

namespace ombrix::log_url {

void ActiveUrlDownloads::insert(std::string id, UrlDownload download) {
    std::lock_guard lock(m_mutex);
    m_downloads.insert_or_assign(std::move(id), std::move(download));
}

bool ActiveUrlDownloads::contains(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    return m_downloads.contains(id);
}

std::size_t ActiveUrlDownloads::cancel_owned_by(const std::string& label) {
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    for (auto it = m_downloads.begin(); it != m_downloads.end();) {
        if (it->second.owner_label == label) {
            // The signal is set before the entry goes, so the task sees it even when the host's
            // handle was the last one it checked.
            it->second.cancel->store(true);
            it = m_downloads.erase(it);
            ++count;
        } else {
            ++it;
        }
    }
    return count;
}

}  // namespace ombrix::log_url
