#pragma once
// Packets of the SFTP protocol, version 3: building requests and reading replies.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::storage_sftp {

// Packet types.
inline constexpr uint8_t kFxpInit = 1;
inline constexpr uint8_t kFxpVersion = 2;
inline constexpr uint8_t kFxpOpen = 3;
inline constexpr uint8_t kFxpClose = 4;
inline constexpr uint8_t kFxpRead = 5;
inline constexpr uint8_t kFxpWrite = 6;
inline constexpr uint8_t kFxpLstat = 7;
inline constexpr uint8_t kFxpOpendir = 11;
inline constexpr uint8_t kFxpReaddir = 12;
inline constexpr uint8_t kFxpRemove = 13;
inline constexpr uint8_t kFxpMkdir = 14;
inline constexpr uint8_t kFxpRmdir = 15;
inline constexpr uint8_t kFxpStat = 17;
inline constexpr uint8_t kFxpRename = 18;
inline constexpr uint8_t kFxpStatus = 101;
inline constexpr uint8_t kFxpHandle = 102;
inline constexpr uint8_t kFxpData = 103;
inline constexpr uint8_t kFxpName = 104;
inline constexpr uint8_t kFxpAttrs = 105;
inline constexpr uint8_t kFxpExtended = 200;

// Status codes.
inline constexpr uint32_t kFxOk = 0;
inline constexpr uint32_t kFxEof = 1;
inline constexpr uint32_t kFxNoSuchFile = 2;

// Open flags.
inline constexpr uint32_t kFxfRead = 0x01;
inline constexpr uint32_t kFxfWrite = 0x02;
inline constexpr uint32_t kFxfCreat = 0x08;
inline constexpr uint32_t kFxfTrunc = 0x10;

// The largest packet this client accepts from a server.
inline constexpr uint32_t kMaxPacketLength = 512 * 1024;

enum class SftpErrorKind { Status, Io, Timeout, Limit, Unexpected, Protocol };

// A failed request: a status reply of the server, or a failure of the session or its channel.
struct SftpError {
    SftpErrorKind kind = SftpErrorKind::Protocol;
    uint32_t code = 0;     // the status code, for a status reply
    std::string message;   // the server's message, or the failure's own text

    static SftpError status(uint32_t code, std::string message) { return {SftpErrorKind::Status, code, std::move(message)}; }
    static SftpError io(std::string text) { return {SftpErrorKind::Io, 0, std::move(text)}; }
    static SftpError unexpected() { return {SftpErrorKind::Unexpected, 0, {}}; }
    static SftpError protocol(std::string text) { return {SftpErrorKind::Protocol, 0, std::move(text)}; }
    static SftpError limit(std::string text) { return {SftpErrorKind::Limit, 0, std::move(text)}; }

    bool is_status(uint32_t c) const { return kind == SftpErrorKind::Status && code == c; }
    // The error as the user reads it, for example "Permission denied: m".
    std::string text() const;
};

template <class T>
using SftpResult = std::expected<T, SftpError>;

struct SftpAttrs {
    std::optional<uint64_t> size;
    std::optional<uint32_t> uid, gid;
    std::optional<uint32_t> permissions;
    std::optional<uint32_t> atime, mtime;

    // Only attributes that carry permissions with the folder type bits name a folder.
    bool is_folder() const { return permissions && (*permissions & 0xF000u) == 0x4000u; }
};

struct SftpNameEntry {
    std::string name;
    SftpAttrs attrs;
};

// A reply as the session hands it over: its type and the bytes after the request id.
struct SftpReply {
    uint8_t type = 0;
    std::string body;
};

// Builds the bytes of one request after its request id.
class PacketWriter {
public:
    PacketWriter& u8(uint8_t v);
    PacketWriter& u32(uint32_t v);
    PacketWriter& u64(uint64_t v);
    PacketWriter& string(std::string_view v);
    PacketWriter& attrs_empty() { return u32(0); }
    std::string take() { return std::move(m_bytes); }

private:
    std::string m_bytes;
};

// Reads fields of a reply; every read fails on a truncated packet.
class PacketReader {
public:
    explicit PacketReader(std::string_view bytes) : m_bytes(bytes) {}
    SftpResult<uint8_t> u8();
    SftpResult<uint32_t> u32();
    SftpResult<uint64_t> u64();
    SftpResult<std::string_view> string();
    SftpResult<SftpAttrs> attrs();
    bool at_end() const { return m_pos == m_bytes.size(); }

private:
    SftpResult<std::string_view> take(size_t n);
    std::string_view m_bytes;
    size_t m_pos = 0;
};

// The whole packet (length, type, id, body) of one request.
std::string frame_request(uint8_t type, uint32_t id, std::string_view body);

// Reply readers: a status other than the expected one becomes the status error.
SftpResult<void> expect_ok(const SftpReply& reply);
SftpResult<std::string> expect_handle(const SftpReply& reply);
SftpResult<SftpAttrs> expect_attrs(const SftpReply& reply);
// Data of a read; end of file gives an empty text.
SftpResult<std::string> expect_data(const SftpReply& reply);
// Entries of a folder read; end of file gives no value.
SftpResult<std::optional<std::vector<SftpNameEntry>>> expect_names(const SftpReply& reply);

}  // namespace ombrix::storage_sftp
