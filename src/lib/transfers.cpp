#include "src/lib/transfers.hpp"

namespace ombrix::files {

CancelFlag SftpUploads::start(const std::string& upload_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m_mutex);
    m_uploads.insert_or_assign(upload_id, flag);
    return flag;
}

void SftpUploads::finish(const std::string& upload_id, const CancelFlag& flag) {
    std::lock_guard lock(m_mutex);
    auto it = m_uploads.find(upload_id);
    if (it != m_uploads.end() && it->second == flag) m_uploads.erase(it);
}

void SftpUploads::cancel(const std::string& upload_id) {
    std::lock_guard lock(m_mutex);
    auto it = m_uploads.find(upload_id);
    if (it != m_uploads.end()) it->second->store(true, std::memory_order_relaxed);
}

void cancel_robot_download(CancelDownload& cancel) { cancel.cancel(); }

void sftp_cancel_upload(SftpUploads& uploads, const SftpCancelUploadArgs& args) { uploads.cancel(args.upload_id); }

}  // namespace ombrix::files
