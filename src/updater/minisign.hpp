#pragma once
// Minisign signatures (Ed25519): reading public-key and signature files and verifying data against
// them, legacy and prehashed alike, including the global signature that covers the trusted comment.
// Update packages are signed this way; keys and signatures travel as the Base64 text of their files.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ombrix::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    // "ED" signatures sign the BLAKE2b-512 hash of the data; legacy "Ed" ones the data itself.
    bool prehashed = false;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    // The text after "trusted comment: ", which the global signature covers together with `signature`.
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The verifier's texts.
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kUnsupportedAlgorithm = "This signature algorithm is not supported by this implementation";

// Reads the Base64 text of a public-key file: a comment line, then the key line.
Result<PublicKey> decode_public_key(std::string_view base64_file);

// Reads the Base64 text of a signature file: the untrusted comment, the signature line, the trusted
// comment line and the global signature line.
Result<Signature> decode_signature(std::string_view base64_file);

// Checks that the signature comes from the key and covers the data and its trusted comment.
Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace ombrix::updater::minisign
