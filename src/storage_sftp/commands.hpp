#pragma once
// The storage commands, each a free function over its typed arguments. The command dispatcher
// reads the page's arguments into these records and answers with what the command yields.

#include "src/storage_sftp/storage_sftp.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ombrix::storage_sftp {

struct MkdirArgs {
    StorageConnection connection;
    std::string path;
};
struct RenameArgs {
    StorageConnection connection;
    std::string from;
    std::string to;
};
struct RemoveArgs {
    StorageConnection connection;
    std::string path;
};
struct DownloadArgs {
    StorageConnection connection;
    std::string path;
    std::string local_path;
    ProgressChannel on_progress;
};
struct UploadArgs {
    StorageConnection connection;
    std::string local_path;
    std::string path;
    std::string upload_id;
    ProgressChannel on_progress;
};
struct ListArgs {
    StorageConnection connection;
};
struct ReadArgs {
    StorageConnection connection;
    std::string path;
};
// The raw body with the connection and path of the request headers.
struct WriteArgs {
    StorageConnection connection;
    std::string path;
    std::string body;
};

struct StorageFile {
    std::string path;       // relative to the root
    uint64_t size = 0;
    uint64_t modified = 0;  // milliseconds since the Unix epoch
};

asio::awaitable<Status> sftp_mkdir(SftpServers& servers, MkdirArgs args);
asio::awaitable<Status> sftp_rename(SftpServers& servers, RenameArgs args);
asio::awaitable<Status> sftp_remove(SftpServers& servers, RemoveArgs args);
asio::awaitable<Status> sftp_download(SftpServers& servers, const StorageHost& host, DownloadArgs args);
// Answers the bytes this call sent.
asio::awaitable<Result<uint64_t>> sftp_upload(SftpServers& servers, SftpUploads& uploads, const StorageHost& host,
                                              UploadArgs args);
void sftp_cancel_upload(SftpUploads& uploads, const std::string& upload_id);
asio::awaitable<Result<std::vector<StorageFile>>> sftp_list(SftpServers& servers, ListArgs args);
asio::awaitable<Result<std::string>> sftp_read(SftpServers& servers, ReadArgs args);
asio::awaitable<Status> sftp_write(SftpServers& servers, WriteArgs args);

}  // namespace ombrix::storage_sftp
