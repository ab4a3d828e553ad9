#include "src/storage_sftp/putty_key.hpp"

#include "base/base64/base64.hpp"
#include "base/utf8/utf8.hpp"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

namespace ombrix::storage_sftp {

namespace {

constexpr std::string_view kMagic = "PuTTY-User-Key-File-";
// More Base64 lines than any key of the supported kinds needs (an RSA key of 16384 bits has 80).
constexpr size_t kMaxLines = 1024;

// Wipes the secrets it is given when it goes out of scope, on every way out.
class Wipe {
public:
    explicit Wipe(std::initializer_list<std::string*> secrets) : m_secrets(secrets) {}
    ~Wipe() {
        for (auto* s : m_secrets) wipe_secret(*s);
    }
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;

private:
    std::vector<std::string*> m_secrets;
};

std::string damaged(std::string_view what) { return fmt::format("the PuTTY key file is damaged: {}", what); }

// The file's lines, with "\r\n" or "\n" endings.
class Lines {
public:
    explicit Lines(std::string_view text) : m_text(text) {}

    std::optional<std::string_view> next() {
        if (m_pos >= m_text.size()) return std::nullopt;
        auto end = m_text.find('\n', m_pos);
        if (end == std::string_view::npos) end = m_text.size();
        auto line = m_text.substr(m_pos, end - m_pos);
        m_pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }

    // The value of the next line, which must be "<name>: <value>".
    Result<std::string_view> field(std::string_view name) {
        auto line = next();
        if (!line || !line->starts_with(name) || line->substr(name.size()).substr(0, 2) != ": ") {
            return fail(damaged(fmt::format("the line {} is missing", name)));
        }
        return line->substr(name.size() + 2);
    }

    Result<uint32_t> number(std::string_view name, uint32_t max) {
        auto text = TRY(field(name));
        uint32_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > max) {
            return fail(damaged(fmt::format("the line {} holds no usable number", name)));
        }
        return value;
    }

    // "<name>-Lines: N" followed by N lines of Base64.
    Result<std::string> base64_block(std::string_view name) {
        auto count = TRY(number(fmt::format("{}-Lines", name), kMaxLines));
        std::string joined;
        for (uint32_t i = 0; i < count; ++i) {
            auto line = next();
            if (!line) return fail(damaged(fmt::format("its {} lines end early", name)));
            joined += *line;
        }
        auto bytes = base64::decode(joined);
        wipe_secret(joined);
        if (!bytes) return fail(damaged(fmt::format("its {} lines aren't Base64", name)));
        return std::move(*bytes);
    }

private:
    std::string_view m_text;
    size_t m_pos = 0;
};

Result<std::string> from_hex(std::string_view hex, std::string_view name) {
    if (hex.size() % 2 != 0) return fail(damaged(fmt::format("the line {} isn't hexadecimal", name)));
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (ec != std::errc() || end != hex.data() + i + 2) {
            return fail(damaged(fmt::format("the line {} isn't hexadecimal", name)));
        }
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

// SSH wire encoding: a string is a 32-bit big-endian length and its bytes; an mpint is a string.
void put_u32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<uint32_t>(s.size()));
    out += s;
}

class Wire {
public:
    explicit Wire(std::string_view data) : m_data(data) {}
    std::optional<std::string_view> string() {
        if (m_data.size() < 4) return std::nullopt;
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(m_data[i]);
        if (m_data.size() - 4 < n) return std::nullopt;
        auto s = m_data.substr(4, n);
        m_data.remove_prefix(4 + size_t(n));
        return s;
    }

private:
    std::string_view m_data;
};

std::string digest(const EVP_MD* md, std::string_view data) {
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &length, md, nullptr);
    out.resize(length);
    return out;
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    // An empty key still needs a valid pointer.
    static const char kNoKey = 0;
    HMAC(md, key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()),
         &length);
    out.resize(length);
    return out;
}

Result<std::string> aes256_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data) {
    if (data.size() % 16 != 0) return fail(damaged("its private part isn't a whole number of cipher blocks"));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(data.size() + 16, '\0');
    int n = 0;
    int tail = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                                        reinterpret_cast<const unsigned char*>(key.data()),
                                        reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
    if (!ok) {
        wipe_secret(out);
        return fail("the PuTTY key file can't be decrypted");
    }
    out.resize(size_t(n + tail));
    return out;
}

struct KeyFile {
    int version = 0;
    std::string algorithm;
    std::string encryption;
    std::string comment;
    std::string public_blob;
    std::string private_blob;  // as stored: encrypted when the file is
    std::string mac;
    // Version 3, encrypted files only.
    argon2_type kdf = Argon2_id;
    uint32_t memory = 0, passes = 0, parallelism = 0;
    std::string salt;
};

Result<KeyFile> parse(std::string_view text) {
    Lines lines(text);
    KeyFile file;
    auto first = lines.next().value_or("");
    if (!first.starts_with(kMagic)) return fail(damaged("it doesn't begin with the PuTTY key file line"));
    auto rest = first.substr(kMagic.size());
    auto colon = rest.find(": ");
    if (colon == std::string_view::npos) return fail(damaged("its first line names no key type"));
    auto version = rest.substr(0, colon);
    if (version != "2" && version != "3") {
        return fail(fmt::format("PuTTY key files of version {} aren't supported", utf8::shown(version)));
    }
    file.version = version[0] - '0';
    file.algorithm = rest.substr(colon + 2);
    file.encryption = TRY(lines.field("Encryption"));
    if (file.encryption != "none" && file.encryption != "aes256-cbc") {
        return fail(fmt::format("the PuTTY key file's encryption {} isn't supported", utf8::shown(file.encryption)));
    }
    file.comment = TRY(lines.field("Comment"));
    file.public_blob = TRY(lines.base64_block("Public"));
    if (file.version == 3 && file.encryption != "none") {
        auto kdf = TRY(lines.field("Key-Derivation"));
        if (kdf == "Argon2id") file.kdf = Argon2_id;
        else if (kdf == "Argon2i") file.kdf = Argon2_i;
        else if (kdf == "Argon2d") file.kdf = Argon2_d;
        else return fail(fmt::format("the PuTTY key file's key derivation {} isn't supported", utf8::shown(kdf)));
        file.memory = TRY(lines.number("Argon2-Memory", UINT32_MAX));
        file.passes = TRY(lines.number("Argon2-Passes", UINT32_MAX));
        file.parallelism = TRY(lines.number("Argon2-Parallelism", UINT32_MAX));
        file.salt = TRY(from_hex(TRY(lines.field("Argon2-Salt")), "Argon2-Salt"));
    }
    file.private_blob = TRY(lines.base64_block("Private"));
    file.mac = TRY(from_hex(TRY(lines.field("Private-MAC")), "Private-MAC"));
    return file;
}

// What the passphrase yields: the cipher key and IV (for an encrypted file) and the MAC key.
struct Keys {
    std::string cipher_key;
    std::string iv;
    std::string mac_key;
    ~Keys() {
        wipe_secret(cipher_key);
        wipe_secret(iv);
        wipe_secret(mac_key);
    }
};

Status derive_keys(const KeyFile& file, std::string_view passphrase, const Argon2Limits& limits, Keys& keys) {
    bool encrypted = file.encryption != "none";
    if (file.version == 2) {
        if (encrypted) {
            std::string input(4, '\0');
            input += passphrase;
            std::string a = digest(EVP_sha1(), input);
            input[3] = 1;
            std::string b = digest(EVP_sha1(), input);
            keys.cipher_key = (a + b).substr(0, 32);
            keys.iv.assign(16, '\0');
            wipe_secret(input);
            wipe_secret(a);
            wipe_secret(b);
        }
        std::string input = "putty-private-key-file-mac-key";
        if (encrypted) input += passphrase;
        keys.mac_key = digest(EVP_sha1(), input);
        wipe_secret(input);
        return {};
    }
    if (!encrypted) return {};  // version 3 without encryption: an empty MAC key
    if (file.memory == 0 || file.passes == 0 || file.parallelism == 0 || file.memory > limits.max_memory_kib ||
        uint64_t(file.memory) * file.passes > limits.max_work_kib || file.parallelism > limits.max_parallelism) {
        return fail(fmt::format("the PuTTY key file asks for more key derivation work than Divude allows ({} KiB, {} "
                                "passes, {} lanes)",
                                file.memory, file.passes, file.parallelism));
    }
    std::string out(80, '\0');
    int rc = argon2_hash(file.passes, file.memory, file.parallelism, passphrase.data(), passphrase.size(),
                         file.salt.data(), file.salt.size(), out.data(), out.size(), nullptr, 0, file.kdf,
                         ARGON2_VERSION_13);
    if (rc != ARGON2_OK) {
        wipe_secret(out);
        return fail(fmt::format("the PuTTY key file's key derivation failed: {}", argon2_error_message(rc)));
    }
    keys.cipher_key = out.substr(0, 32);
    keys.iv = out.substr(32, 16);
    keys.mac_key = out.substr(48, 32);
    wipe_secret(out);
    return {};
}

// The OpenSSH private key of a decrypted private part, unencrypted.
Result<std::string> openssh_key(const KeyFile& file, std::string_view private_part) {
    Wire pub(file.public_blob);
    Wire priv(private_part);
    auto type = pub.string();
    if (!type || *type != file.algorithm) return fail(damaged("its public key doesn't match its key type"));

    std::string fields;  // the key's fields of the OpenSSH private section
    Wipe wipe{&fields};
    put_string(fields, file.algorithm);
    auto unreadable = [] { return fail(damaged("its private key can't be read")); };
    if (file.algorithm == "ssh-rsa") {
        auto e = pub.string(), n = pub.string();
        auto d = priv.string(), p = priv.string(), q = priv.string(), iqmp = priv.string();
        if (!e || !n || !d || !p || !q || !iqmp) return unreadable();
        for (auto part : {*n, *e, *d, *iqmp, *p, *q}) put_string(fields, part);
    } else if (file.algorithm == "ssh-ed25519") {
        auto point = pub.string();
        auto secret = priv.string();
        if (!point || !secret || point->size() != 32 || secret->size() != 32) return unreadable();
        put_string(fields, *point);
        std::string both = std::string(*secret) + std::string(*point);
        put_string(fields, both);
        wipe_secret(both);
    } else if (file.algorithm.starts_with("ecdsa-sha2-nistp")) {
        auto curve = pub.string(), point = pub.string();
        auto d = priv.string();
        if (!curve || !point || !d || "ecdsa-sha2-" + std::string(*curve) != file.algorithm) return unreadable();
        for (auto part : {*curve, *point, *d}) put_string(fields, part);
    } else {
        return fail(fmt::format("PuTTY keys of type {} aren't supported", utf8::shown(file.algorithm)));
    }

    std::string section;
    Wipe wipe_section{&section};
    put_u32(section, 0x6f6d6272);  // the check value, twice
    put_u32(section, 0x6f6d6272);
    section += fields;
    put_string(section, file.comment);
    for (char pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);

    std::string body("openssh-key-v1\0", 15);
    Wipe wipe_body{&body};
    put_string(body, "none");
    put_string(body, "none");
    put_string(body, "");
    put_u32(body, 1);
    put_string(body, file.public_blob);
    put_string(body, section);

    std::string encoded = base64::encode(body);
    Wipe wipe_encoded{&encoded};
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (size_t i = 0; i < encoded.size(); i += 70) text += encoded.substr(i, 70) + "\n";
    text += "-----END OPENSSH PRIVATE KEY-----\n";
    return text;
}

}  // namespace

bool is_putty_key(std::string_view text) { return text.starts_with(kMagic); }

void wipe_secret(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

Result<std::string> putty_key_to_openssh(std::string_view text, const char* passphrase, const Argon2Limits& limits) {
    auto file = TRY(parse(text));
    Wipe wipe_file{&file.private_blob};
    bool encrypted = file.encryption != "none";
    if (encrypted && !passphrase) return fail("the PuTTY key file is encrypted");

    Keys keys;
    TRY_STATUS(derive_keys(file, encrypted ? std::string_view(passphrase) : std::string_view(), limits, keys));
    std::string private_part = file.private_blob;
    Wipe wipe_private{&private_part};
    if (encrypted) private_part = TRY(aes256_cbc_decrypt(keys.cipher_key, keys.iv, file.private_blob));

    // The MAC covers the key's type, encryption, comment, public part and decrypted private part.
    std::string signed_data;
    Wipe wipe_signed{&signed_data};
    put_string(signed_data, file.algorithm);
    put_string(signed_data, file.encryption);
    put_string(signed_data, file.comment);
    put_string(signed_data, file.public_blob);
    put_string(signed_data, private_part);
    std::string mac = hmac(file.version == 2 ? EVP_sha1() : EVP_sha256(), keys.mac_key, signed_data);
    if (mac.size() != file.mac.size() || CRYPTO_memcmp(mac.data(), file.mac.data(), mac.size()) != 0) {
        return fail(encrypted ? "the passphrase is wrong or the PuTTY key file is damaged"
                              : damaged("its MAC doesn't match its contents"));
    }
    return openssh_key(file, private_part);
}

}  // namespace ombrix::storage_sftp
