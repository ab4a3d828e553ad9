#pragma once
// The SFTP requests the storage commands use, as awaitable operations over one SftpConnection.
// Several commands may use one client at once: each request carries its own id.

#include "src/storage_sftp/async.hpp"
#include "src/storage_sftp/sftp_connection.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::storage_sftp {

// Bytes per read or write request; a block of the transfers is split into requests of this size,
// all sent at once.
inline constexpr uint32_t kRequestChunk = 32 * 1024;

class SftpClient {
public:
    explicit SftpClient(std::unique_ptr<SftpConnection> connection) : m_connection(std::move(connection)) {}

    bool closed() const { return m_connection->closed(); }
    // Whether the server announced the posix-rename extension with the data "1".
    bool has_posix_rename() const;

    // These are plain functions, not coroutines; the reply is read on the connection's thread.
    template <class T, class Read>
    asio::awaitable<SftpResult<T>> call(uint8_t type, std::string&& body, Read read);

    asio::awaitable<SftpResult<SftpAttrs>> stat(const std::string& path);
    asio::awaitable<SftpResult<SftpAttrs>> lstat(const std::string& path);
    asio::awaitable<SftpResult<void>> mkdir(const std::string& path);
    asio::awaitable<SftpResult<void>> rmdir(const std::string& path);
    asio::awaitable<SftpResult<void>> remove(const std::string& path);
    asio::awaitable<SftpResult<void>> rename(const std::string& from, const std::string& to);
    asio::awaitable<SftpResult<void>> posix_rename(const std::string& from, const std::string& to);
    asio::awaitable<SftpResult<std::string>> open(const std::string& path, uint32_t flags);
    asio::awaitable<SftpResult<void>> close(const std::string& handle);
    // Sends the close and does not wait for its reply.
    void close_nowait(const std::string& handle);
    // Every entry of a folder but "." and "..", read completely and closed.
    asio::awaitable<SftpResult<std::vector<SftpNameEntry>>> list(const std::string& path);

    // Reads up to `length` bytes at `offset` into `out` (resized to what came) with all its requests
    // in flight at once; fewer bytes only at the end of the file.
    asio::awaitable<SftpResult<void>> read_block(const std::string& handle, uint64_t offset, uint32_t length,
                                                 std::string& out);
    // Writes all of `data` at `offset` with all its requests in flight at once.
    asio::awaitable<SftpResult<void>> write_block(const std::string& handle, uint64_t offset, std::string_view data);

private:
    std::unique_ptr<SftpConnection> m_connection;
};

}  // namespace ombrix::storage_sftp
