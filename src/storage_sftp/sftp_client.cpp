/*
 * Turns each SFTP operation into a request body, hands it to the connection and resumes the
 * awaiting coroutine once the reply has been read. Single requests go through call(), and list()
 * chains several of them around one server handle. read_block() and write_block() instead send
 * many requests at once, count the replies in shared state under a mutex and finish at the last
 * one. Reply handlers run on the connection's thread, or inside send() itself when the connection
 * has already ended, so a lock they take must not be held while sending.
 */
#include "src/storage_sftp/sftp_client.hpp"

#include <cstring>
#include <mutex>

namespace ombrix::storage_sftp {

bool SftpClient::has_posix_rename() const {
    const auto& ext = m_connection->extensions();
    auto it = ext.find("posix-rename@openssh.com");
    // Other data counts as no support, because posix_rename() sends the request layout of version
    // 1.
    return it != ext.end() && it->second == "1";
}

namespace {

// Also used for handles, which travel in the same form as paths: a four-byte length, then the
// bytes, so "/a" takes 6 bytes.
std::string path_body(const std::string& path) { return PacketWriter().string(path).take(); }

// A failed request keeps its own error and `read` is not run. T can't be deduced from the
// arguments, so the caller names it.
template <class T, class F>
SftpResult<T> then(const SftpResult<SftpReply>& reply, F&& read) {
    if (!reply) return std::unexpected(reply.error());
    return read(*reply);
}

}  // namespace

// The request body is complete when this returns and `start` owns it, so the caller's path strings
// needn't outlive the call. The connection is held as a plain pointer, so the client must outlive
// the awaited operation.
template <class T, class Read>
asio::awaitable<SftpResult<T>> SftpClient::call(uint8_t type, std::string&& body, Read read) {
    auto start = [connection = m_connection.get(), type, body = std::move(body), read](
                     std::move_only_function<void(SftpResult<T>)> done) mutable {
        connection->send(type, std::move(body), [read, done = std::move(done)](SftpResult<SftpReply> reply) mutable {
            done(then<T>(reply, read));
        });
    };
    return await_callback<SftpResult<T>>(std::move(start));
}

asio::awaitable<SftpResult<SftpAttrs>> SftpClient::stat(const std::string& path) {
    return call<SftpAttrs>(kFxpStat, path_body(path), expect_attrs);
}

asio::awaitable<SftpResult<SftpAttrs>> SftpClient::lstat(const std::string& path) {
    return call<SftpAttrs>(kFxpLstat, path_body(path), expect_attrs);
}

asio::awaitable<SftpResult<void>> SftpClient::mkdir(const std::string& path) {
    // The request must carry an attribute block; an empty one leaves the permissions to the
    // server.
    return call<void>(kFxpMkdir, PacketWriter().string(path).attrs_empty().take(), expect_ok);
}

asio::awaitable<SftpResult<void>> SftpClient::rmdir(const std::string& path) {
    return call<void>(kFxpRmdir, path_body(path), expect_ok);
}

asio::awaitable<SftpResult<void>> SftpClient::remove(const std::string& path) {
    return call<void>(kFxpRemove, path_body(path), expect_ok);
}

// SFTP version 3 makes an existing `to` an error here, while posix_rename() replaces it.
asio::awaitable<SftpResult<void>> SftpClient::rename(const std::string& from, const std::string& to) {
    return call<void>(kFxpRename, PacketWriter().string(from).string(to).take(), expect_ok);
}

asio::awaitable<SftpResult<void>> SftpClient::posix_rename(const std::string& from, const std::string& to) {
    return call<void>(kFxpExtended, PacketWriter().string("posix-rename@openssh.com").string(from).string(to).take(), expect_ok);
}

asio::awaitable<SftpResult<std::string>> SftpClient::open(const std::string& path, uint32_t flags) {
    return call<std::string>(kFxpOpen, PacketWriter().string(path).u32(flags).attrs_empty().take(), expect_handle);
}

asio::awaitable<SftpResult<void>> SftpClient::close(const std::string& handle) {
    return call<void>(kFxpClose, path_body(handle), expect_ok);
}

void SftpClient::close_nowait(const std::string& handle) {
    m_connection->send(kFxpClose, path_body(handle), [](SftpResult<SftpReply>) {});
}

asio::awaitable<SftpResult<std::vector<SftpNameEntry>>> SftpClient::list(const std::string& path) {
    // A coroutine starts only when awaited, so `path` must live until then, unlike in the methods
    // that just return call().
    auto open_body = path_body(path);
    auto handle = co_await call<std::string>(kFxpOpendir, std::move(open_body), expect_handle);
    if (!handle) co_return std::unexpected(handle.error());
    std::vector<SftpNameEntry> entries;
    for (;;) {
        auto read_body = path_body(*handle);
        auto names = co_await call<std::optional<std::vector<SftpNameEntry>>>(kFxpReaddir, std::move(read_body), expect_names);
        if (!names) {
            // The read error is the one to report, so the handle is released without waiting.
            close_nowait(*handle);
            co_return std::unexpected(names.error());
        }
        // No value ends the listing; an empty batch of names would only lead to another read.
        if (!*names) break;
        for (auto& entry : **names) {
            if (entry.name != "." && entry.name != "..") entries.push_back(std::move(entry));
        }
    }
    auto closed = co_await close(*handle);
    // A failed close fails the whole listing, and the entries already read are dropped.
    if (!closed) co_return std::unexpected(closed.error());
    co_return entries;
}
namespace {

// One block read in flight: its requests' replies arrive on the connection's thread, in any order.
struct BlockRead {
    // `start` counts from the beginning of the block, and `filled` never exceeds `size`. A chunk
    // has at most one request in flight, which is why send() can read it without the lock.
    struct Chunk {
        uint32_t start = 0, size = 0, filled = 0;
        bool ended = false;
    };
    std::mutex mutex;
    SftpConnection* connection = nullptr;
    std::string handle;
    uint64_t offset = 0;
    std::string data;
    std::vector<Chunk> chunks;
    int outstanding = 0;
    std::optional<SftpError> error;
    std::move_only_function<void(std::pair<std::string, std::optional<SftpError>>)> done;

    // Asks for what the chunk still lacks: with offset 65536, start 32768, size 32768 and filled
    // 10000 it requests 22768 bytes at 108304.
    void send(const std::shared_ptr<BlockRead>& self, size_t index) {
        auto& c = chunks[index];
        auto body = PacketWriter().string(handle).u64(offset + c.start + c.filled).u32(c.size - c.filled).take();
        connection->send(kFxpRead, std::move(body), [self, index](SftpResult<SftpReply> reply) { self->on_reply(self, index, std::move(reply)); });
    }

    void on_reply(const std::shared_ptr<BlockRead>& self, size_t index, SftpResult<SftpReply> reply) {
        std::unique_lock lock(mutex);
        --outstanding;
        auto& c = chunks[index];
        auto bytes = reply ? expect_data(*reply) : SftpResult<std::string>(std::unexpected(reply.error()));
        if (!bytes) {
            // The first error is kept, but the block still waits for its other replies, so `done`
            // runs once, with nothing left in flight.
            if (!error) error = bytes.error();
        } else if (bytes->empty() || bytes->size() > c.size - c.filled) {
            c.ended = true;
        } else {
            std::memcpy(data.data() + c.start + c.filled, bytes->data(), bytes->size());
            c.filled += static_cast<uint32_t>(bytes->size());
            // A short reply that is not the end of the file: ask for the rest of this chunk.
            if (c.filled < c.size && !error) {
                ++outstanding;
                // send() can call on_reply() straight away on an ended connection, which would
                // lock this mutex a second time.
                lock.unlock();
                send(self, index);
                return;
            }
        }
        if (outstanding > 0) return;
        // Only bytes without a gap before them count: chunks of 32768 filled to 32768, 10000 and
        // 32768 give 42768, and the third one's bytes are dropped.
        size_t length = 0;
        for (auto& chunk : chunks) {
            length += chunk.filled;
            if (chunk.filled < chunk.size) break;
        }
        data.resize(length);
        auto finish = std::move(done);
        auto result = std::make_pair(std::move(data), std::move(error));
        lock.unlock();
        finish(std::move(result));
    }
};

}  // namespace

asio::awaitable<SftpResult<void>> SftpClient::read_block(const std::string& handle, uint64_t offset, uint32_t length,
                                                         std::string& out) {
    // With no chunks there would be no reply to call `done`, and the coroutine would never resume.
    if (length == 0) {
        out.clear();
        co_return SftpResult<void>();
    }
    auto state = std::make_shared<BlockRead>();
    state->connection = m_connection.get();
    state->handle = handle;
    state->offset = offset;
    // Reuses the caller's buffer; it comes back through the result even when the read fails.
    state->data = std::move(out);
    state->data.resize(length);
    // A length of 100000 gives chunks at 0, 32768, 65536 and 98304, the last one of 1696 bytes.
    for (uint32_t start = 0; start < length; start += kRequestChunk) {
        state->chunks.push_back({start, std::min(kRequestChunk, length - start), 0, false});
    }
    auto start = [state](std::move_only_function<void(std::pair<std::string, std::optional<SftpError>>)> done) {
            // Set up before the first request goes out; replies take the lock only after that.
            state->done = std::move(done);
            // The full count is set first, or an early reply could bring it to zero while requests
            // are still to be sent.
            state->outstanding = static_cast<int>(state->chunks.size());
            for (size_t i = 0; i < state->chunks.size(); ++i) state->send(state, i);
        };
    auto [data, error] = co_await await_callback<std::pair<std::string, std::optional<SftpError>>>(start);
    out = std::move(data);
    if (error) co_return std::unexpected(*error);
    co_return SftpResult<void>();
}

asio::awaitable<SftpResult<void>> SftpClient::write_block(const std::string& handle, uint64_t offset,
                                                          std::string_view data) {
    if (data.empty()) co_return SftpResult<void>();
    struct State {
        std::mutex mutex;
        int outstanding = 0;
        std::optional<SftpError> error;
        std::move_only_function<void(std::optional<SftpError>)> done;
    };
    auto state = std::make_shared<State>();
    auto start = [&, state](std::move_only_function<void(std::optional<SftpError>)> done) {
            state->done = std::move(done);
            // Rounds up: 70000 bytes make 3 requests, of 32768, 32768 and 4464 bytes.
            state->outstanding = static_cast<int>((data.size() + kRequestChunk - 1) / kRequestChunk);
            for (size_t start = 0; start < data.size(); start += kRequestChunk) {
                auto piece = data.substr(start, kRequestChunk);
                auto body = PacketWriter().string(handle).u64(offset + start).string(piece).take();
                m_connection->send(kFxpWrite, std::move(body), [state](SftpResult<SftpReply> reply) {
                    std::unique_lock lock(state->mutex);
                    auto ok = reply ? expect_ok(*reply) : SftpResult<void>(std::unexpected(reply.error()));
                    if (!ok && !state->error) state->error = ok.error();
                    // After an error the remaining replies are still awaited, so the caller never
                    // sees a failure while writes of this block are unanswered.
                    if (--state->outstanding > 0) return;
                    auto finish = std::move(state->done);
                    auto result = state->error;
                    lock.unlock();
                    finish(std::move(result));
                });
            }
        };
    auto error = co_await await_callback<std::optional<SftpError>>(start);
    if (error) co_return std::unexpected(*error);
    co_return SftpResult<void>();
}

}  // namespace ombrix::storage_sftp
