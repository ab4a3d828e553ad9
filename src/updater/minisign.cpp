/*
 * Reads public keys and signatures in minisign's format, each wrapped in one more layer of Base64,
 * and checks data against them with libsodium. The two decode functions split the file into lines,
 * require an exact length for each binary line and cut it into fixed arrays. verify then takes the
 * decoded key and signature and accepts the data only if both the signature over the data and the
 * global signature over the trusted comment hold.
 */
#include "src/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/base64/base64.hpp"

namespace ombrix::updater::minisign {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

// The lines of a file, without their line breaks (a "\r" before the "\n" included).
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives a and b: the final
    // break adds no empty line, while a blank line in the middle is kept.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// One Base64 line of the file, which must decode to exactly `size` bytes.
Result<std::string> binary_line(std::string_view line, std::size_t size) {
    // The exact size is what lets callers cut slices at fixed offsets without checking lengths
    // again.
    auto bytes = base64::decode(trimmed(line));
    if (!bytes || bytes->size() != size) return fail(std::string(kInvalidEncoding));
    return std::move(*bytes);
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    // Callers pass a slice of exactly N bytes.
    std::memcpy(out.data(), bytes.data(), std::min(N, bytes.size()));
}

Status sodium_ready() {
    // sodium_init gives 0 the first time and 1 when it has already run, so only a negative value
    // is a failure and repeated calls are fine.
    if (sodium_init() < 0) return fail("The signature library could not be initialised");
    return {};
}

bool ed25519_verify(const std::array<std::uint8_t, 64>& signature, std::string_view message, const PublicKey& key) {
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.key.data()) == 0;
}

}  // namespace

Result<PublicKey> decode_public_key(std::string_view base64_file) {
    auto file = base64::decode(base64_file);
    if (!file) return fail(fmt::format("The public key could not be decoded: {}", file.error()));
    auto lines = lines_of(*file);
    if (lines.size() < 2) return fail(std::string(kInvalidEncoding));
    // 42 bytes are 2 for the algorithm, 8 for the key ID and 32 for the Ed25519 key. The comment
    // in the first line is not looked at.
    auto bytes = TRY(binary_line(lines[1], 42));
    if (bytes.compare(0, 2, "Ed") != 0) return fail(std::string(kUnexpectedAlgorithm));
    PublicKey key;
    copy_into(key.key_id, std::string_view(bytes).substr(2, 8));
    copy_into(key.key, std::string_view(bytes).substr(10, 32));
    return key;
}

Result<Signature> decode_signature(std::string_view base64_file) {
    auto file = base64::decode(base64_file);
    if (!file) return fail(fmt::format("The signature could not be decoded: {}", file.error()));
    auto lines = lines_of(*file);
    // The count is tested first, so that the lines indexed after it exist.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return fail(std::string(kInvalidEncoding));
    // 74 bytes are 2 for the algorithm, 8 for the key ID and 64 for the signature. "Ed" signs the
    // data itself, "ED" its hash.
    auto bytes = TRY(binary_line(lines[1], 74));
    Signature signature;
    if (bytes.compare(0, 2, "Ed") == 0) signature.prehashed = false;
    else if (bytes.compare(0, 2, "ED") == 0) signature.prehashed = true;
    else return fail(std::string(kUnsupportedAlgorithm));
    copy_into(signature.key_id, std::string_view(bytes).substr(2, 8));
    copy_into(signature.signature, std::string_view(bytes).substr(10, 64));
    // Copied because the line points into `file`, which ends with this function. The text is not
    // trimmed, as the global signature covers its exact bytes without the prefix.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = TRY(binary_line(lines[3], 64));
    copy_into(signature.global_signature, global);
    return signature;
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    TRY_STATUS(sodium_ready());
    // Gives a wrong key its own message; the ID proves nothing, the signature checks below do.
    if (key.key_id != signature.key_id) return fail(std::string(kOtherKey));
    if (signature.prehashed) {
        // An unkeyed 64-byte BLAKE2b hash, which is the message a prehashed signature signs.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        std::string_view digest(reinterpret_cast<const char*>(hash.data()), hash.size());
        if (!ed25519_verify(signature.signature, digest, key)) return fail(std::string(kVerificationFailed));
    } else if (!ed25519_verify(signature.signature, data, key)) {
        return fail(std::string(kVerificationFailed));
    }
    // The 64 signature bytes followed by the comment: a comment of 10 characters makes 74 bytes. A
    // changed comment therefore fails here even when the data is intact.
    std::string covered(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    covered += signature.trusted_comment;
    if (!ed25519_verify(signature.global_signature, covered, key)) return fail(std::string(kVerificationFailed));
    return {};
}

}  // namespace ombrix::updater::minisign
