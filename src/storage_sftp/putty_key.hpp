#pragma once
// PuTTY private key files, versions 2 and 3: read, checked against their MAC, decrypted with the
// passphrase, and written again in the OpenSSH form that the SSH library reads. RSA, ECDSA (NIST
// curves) and Ed25519 keys.

#include "base/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::storage_sftp {

// Whether the text is meant as a PuTTY key file (of any version), judged by its first line.
bool is_putty_key(std::string_view text);

// The limits on a version 3 file's key derivation: a file that asks for more is refused rather than
// holding the connect for minutes or taking the machine's memory.
struct Argon2Limits {
    uint32_t max_memory_kib = 1024 * 1024;
    // Memory times passes: 8 MiB with 2048 passes, or 1 GiB with 16 passes.
    uint64_t max_work_kib = 16 * 1024 * 1024;
    uint32_t max_parallelism = 64;
};

// The key as an unencrypted OpenSSH private key text, or the reason it can't be read. The passphrase
// (null for none) is used only when the file is encrypted. The text is a secret: the caller wipes
// it with wipe_secret() once the key has been read.
Result<std::string> putty_key_to_openssh(std::string_view text, const char* passphrase, const Argon2Limits& limits = {});

// Overwrites a secret's bytes in place.
void wipe_secret(std::string& secret);

}  // namespace ombrix::storage_sftp
