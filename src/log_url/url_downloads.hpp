#pragma once
// The managed state of log downloads from URLs: download id → download with the label of the window
// that started it and the signal that tells its task to stop. The download task itself is not part of
// this build.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ombrix::log_url {

struct UrlDownload {
    std::string owner_label;
    // Set to tell the download task to stop; the task holds its own reference.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

class ActiveUrlDownloads {
public:
    void insert(std::string id, UrlDownload download);
    bool contains(const std::string& id) const;
    // Under one hold of the lock: sets the cancel signal of every download of the window, then removes
    // it. Answers how many there were.
    std::size_t cancel_owned_by(const std::string& label);

private:
    mutable std::mutex m_mutex;
    std::map<std::string, UrlDownload, std::less<>> m_downloads;
};

}  // namespace ombrix::log_url
