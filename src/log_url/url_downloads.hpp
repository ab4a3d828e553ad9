#pragma once
// The managed state of log downloads from URLs: download id → the label of the window that started it
// and the sending end of the download's cancel signal.

#include "base/runtime/drop_signal.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ombrix::log_url {

struct UrlDownload {
    std::string window_label;
    // The sending end of the download's cancel signal: raising it, or dropping it, stops the task.
    runtime::DropSignal cancel_signal;
};

// Each operation takes the lock for one map operation and waits for nothing while it holds it.
class ActiveUrlDownloads {
public:
    // Ids never repeat, so no entry is ever replaced.
    void register_download(std::uint64_t id, UrlDownload download);
    // Removes the entry and raises its signal; an unknown id changes nothing.
    void cancel_download(std::uint64_t id);
    // Raises the signal of every download of the window and removes them; other windows' stay.
    void cancel_window_downloads(const std::string& label);
    // Removes the entry without raising its signal; the task calls it when it ends.
    void remove_download(std::uint64_t id);

    bool contains(std::uint64_t id) const;
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::uint64_t, UrlDownload> m_downloads;
};

// The next download id: 1 first, taken once for each download that passes every check.
std::uint64_t next_download_id();

}  // namespace ombrix::log_url
