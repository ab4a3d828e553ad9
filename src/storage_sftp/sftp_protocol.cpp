/*
 * Encodes SFTP requests into bytes and decodes replies into values. PacketWriter collects the
 * fields of a request body, and frame_request puts the length, type and id in front of it. In the
 * other direction the expect_ functions check a reply's type and read its body with a
 * PacketReader, whose position only moves forward, so fields must be read in packet order. A reply
 * of another type goes through status_error, which turns a status into its error and anything else
 * into Unexpected. Failures come back as SftpError values.
 */
#include "src/storage_sftp/sftp_protocol.hpp"

#include <fmt/format.h>

#include "base/utf8/utf8.hpp"

namespace ombrix::storage_sftp {

namespace {

std::string status_name(uint32_t code) {
    static constexpr const char* kNames[] = {"Ok",         "Eof",          "No such file",   "Permission denied",
                                             "Failure",    "Bad message",  "No connection",  "Connection lost",
                                             "Operation unsupported"};
    // Codes 0 to 8 index the table, so its order must follow the protocol's numbering; 9 gives
    // "Status 9".
    if (code < std::size(kNames)) return kNames[code];
    return fmt::format("Status {}", code);
}

// Gives an error value even for the code Ok; callers test it with is_status to pick out the codes
// that mean success or end of file for them.
SftpError status_error(const SftpReply& reply) {
    if (reply.type != kFxpStatus) return SftpError::unexpected();
    PacketReader r(reply.body);
    auto code = r.u32();
    if (!code) return code.error();
    auto message = r.string();
    // Some servers leave out the message; the code alone still tells what happened.
    // The server's own words, in whatever bytes it chose: shown, so that every error text stays UTF-8.
    return SftpError::status(*code, message ? utf8::shown(*message) : std::string());
}

}  // namespace

std::string SftpError::text() const {
    switch (kind) {
        case SftpErrorKind::Status: return fmt::format("{}: {}", status_name(code), message);
        case SftpErrorKind::Io: return "I/O: " + message;
        case SftpErrorKind::Timeout: return "Timeout";
        case SftpErrorKind::Limit: return "Limit exceeded: " + message;
        case SftpErrorKind::Unexpected: return "Unexpected packet";
        case SftpErrorKind::Protocol: return message;
    }
    return message;
}

PacketWriter& PacketWriter::u8(uint8_t v) {
    m_bytes.push_back(static_cast<char>(v));
    return *this;
}

PacketWriter& PacketWriter::u32(uint32_t v) {
    // Highest byte first: 0x00000105 is written as 00 00 01 05.
    for (int shift = 24; shift >= 0; shift -= 8) m_bytes.push_back(static_cast<char>((v >> shift) & 0xFF));
    return *this;
}

PacketWriter& PacketWriter::u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    return u32(static_cast<uint32_t>(v));
}

PacketWriter& PacketWriter::string(std::string_view v) {
    // The length field has 32 bits, so the text must be shorter than 4 GiB.
    u32(static_cast<uint32_t>(v.size()));
    m_bytes.append(v);
    return *this;
}

SftpResult<std::string_view> PacketReader::take(size_t n) {
    // m_pos never passes the size, so the subtraction can't wrap. A failed take leaves the
    // position where it was.
    if (m_bytes.size() - m_pos < n) return std::unexpected(SftpError::protocol("truncated SFTP packet"));
    auto out = m_bytes.substr(m_pos, n);
    m_pos += n;
    return out;
}

SftpResult<uint8_t> PacketReader::u8() {
    auto b = take(1);
    if (!b) return std::unexpected(b.error());
    return static_cast<uint8_t>((*b)[0]);
}

SftpResult<uint32_t> PacketReader::u32() {
    auto b = take(4);
    if (!b) return std::unexpected(b.error());
    uint32_t v = 0;
    // Without the cast a char of 0x80 or more could be sign-extended and overwrite the higher
    // bytes.
    for (char c : *b) v = (v << 8) | static_cast<uint8_t>(c);
    return v;
}

SftpResult<uint64_t> PacketReader::u64() {
    auto hi = u32();
    if (!hi) return std::unexpected(hi.error());
    auto lo = u32();
    if (!lo) return std::unexpected(lo.error());
    return (static_cast<uint64_t>(*hi) << 32) | *lo;
}

// The view points into the reader's bytes and is valid only as long as they are; the expect_
// functions copy it before returning.
SftpResult<std::string_view> PacketReader::string() {
    auto n = u32();
    if (!n) return std::unexpected(n.error());
    return take(*n);
}

// The flags tell which fields follow. Nothing else marks them, so the blocks below must keep this
// order.
SftpResult<SftpAttrs> PacketReader::attrs() {
    SftpAttrs a;
    auto flags = u32();
    if (!flags) return std::unexpected(flags.error());
    auto field32 = [&](std::optional<uint32_t>& out) -> SftpResult<void> {
        auto v = u32();
        if (!v) return std::unexpected(v.error());
        out = *v;
        return {};
    };
    if (*flags & 0x1) {
        auto v = u64();
        if (!v) return std::unexpected(v.error());
        a.size = *v;
    }
    if (*flags & 0x2) {
        if (auto r = field32(a.uid); !r) return std::unexpected(r.error());
        if (auto r = field32(a.gid); !r) return std::unexpected(r.error());
    }
    if (*flags & 0x4) {
        if (auto r = field32(a.permissions); !r) return std::unexpected(r.error());
    }
    if (*flags & 0x8) {
        if (auto r = field32(a.atime); !r) return std::unexpected(r.error());
        if (auto r = field32(a.mtime); !r) return std::unexpected(r.error());
    }
    // Extension pairs are read and dropped, which leaves the position just after the attributes,
    // where expect_names reads the next entry. A count that is too high ends at the first
    // truncated read.
    if (*flags & 0x80000000u) {
        auto count = u32();
        if (!count) return std::unexpected(count.error());
        for (uint32_t i = 0; i < *count; ++i) {
            if (auto k = string(); !k) return std::unexpected(k.error());
            if (auto v = string(); !v) return std::unexpected(v.error());
        }
    }
    return a;
}

std::string frame_request(uint8_t type, uint32_t id, std::string_view body) {
    PacketWriter w;
    // The length covers the type (1 byte) and the id (4 bytes) but not itself: a body of 10 bytes
    // gives 15, and 19 bytes in all.
    w.u32(static_cast<uint32_t>(body.size() + 5)).u8(type).u32(id);
    std::string out = w.take();
    out.append(body);
    return out;
}

SftpResult<void> expect_ok(const SftpReply& reply) {
    auto error = status_error(reply);
    if (error.is_status(kFxOk)) return {};
    return std::unexpected(std::move(error));
}

SftpResult<std::string> expect_handle(const SftpReply& reply) {
    // Even a status of Ok is an error here, since it brings no handle.
    if (reply.type != kFxpHandle) return std::unexpected(status_error(reply));
    PacketReader r(reply.body);
    auto handle = r.string();
    if (!handle) return std::unexpected(handle.error());
    return std::string(*handle);
}

SftpResult<SftpAttrs> expect_attrs(const SftpReply& reply) {
    if (reply.type != kFxpAttrs) return std::unexpected(status_error(reply));
    PacketReader r(reply.body);
    return r.attrs();
}

SftpResult<std::string> expect_data(const SftpReply& reply) {
    if (reply.type == kFxpData) {
        PacketReader r(reply.body);
        auto data = r.string();
        if (!data) return std::unexpected(data.error());
        return std::string(*data);
    }
    auto error = status_error(reply);
    // End of file arrives as a status, not as empty data, and is turned into the empty text here.
    if (error.is_status(kFxEof)) return std::string();
    return std::unexpected(std::move(error));
}

SftpResult<std::optional<std::vector<SftpNameEntry>>> expect_names(const SftpReply& reply) {
    if (reply.type == kFxpName) {
        PacketReader r(reply.body);
        auto count = r.u32();
        if (!count) return std::unexpected(count.error());
        // Nothing is reserved from the server's count; the list grows only with entries that were
        // really read.
        std::vector<SftpNameEntry> entries;
        for (uint32_t i = 0; i < *count; ++i) {
            auto name = r.string();
            if (!name) return std::unexpected(name.error());
            // The long form of the name isn't used but must be read to reach the attributes.
            if (auto longname = r.string(); !longname) return std::unexpected(longname.error());
            auto attrs = r.attrs();
            if (!attrs) return std::unexpected(attrs.error());
            entries.push_back({std::string(*name), *attrs});
        }
        return entries;
    }
    auto error = status_error(reply);
    if (error.is_status(kFxEof)) return std::nullopt;
    return std::unexpected(std::move(error));
}

}  // namespace ombrix::storage_sftp
