#pragma once
// The cancel request of the robot log download, which another feature runs.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ombrix::app {

// The robot log download's cancel request. Plain atomic operations without ordering: only the flag's
// own value passes between the command and the download.
class CancelDownload {
public:
    // A download clears the request when it begins, so an earlier cancel does not stop it.
    void begin() { m_cancelled.store(false, std::memory_order_relaxed); }
    void cancel() { m_cancelled.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return m_cancelled.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_cancelled{false};
};

void cancel_robot_download(CancelDownload& cancel);

}  // namespace ombrix::app
