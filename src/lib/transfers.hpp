#pragma once
// The cancel requests of transfers that other features run: the robot log download and storage uploads.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ombrix::files {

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

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Running storage uploads by the page's upload id, each with its cancel flag. The lock is held only to
// insert, look up or remove an entry; the flags are read without it.
class SftpUploads {
public:
    // Registers a fresh flag under the id, replacing an entry with the same id.
    CancelFlag start(const std::string& upload_id);
    // Removes the entry when the upload ends, unless a later upload with the same id has replaced it.
    void finish(const std::string& upload_id, const CancelFlag& flag);
    // Sets the flag of a registered upload; an unknown id changes nothing.
    void cancel(const std::string& upload_id);

private:
    std::mutex m_mutex;
    std::map<std::string, CancelFlag, std::less<>> m_uploads;
};

struct SftpCancelUploadArgs {
    std::string upload_id;
};

void cancel_robot_download(CancelDownload& cancel);
void sftp_cancel_upload(SftpUploads& uploads, const SftpCancelUploadArgs& args);

}  // namespace ombrix::files
