// PuTTY key files made by puttygen, read into keys the SSH library takes.

#include "src/storage_sftp/putty_key.hpp"
#include "tests/storage_sftp/putty_keys.hpp"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <filesystem>
#include <memory>

namespace ombrix::storage_sftp {
namespace {

using namespace ombrix::test;

class PuttyKey : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/ombrix-putty-XXXXXX";
        dir = new std::string(mkdtemp(pattern));
        keys = new PuttyKeys(*dir, "correct horse \xC3\xA9");
    }
    static void TearDownTestSuite() {
        delete keys;
        std::error_code ec;
        std::filesystem::remove_all(*dir, ec);
        delete dir;
    }

    // The OpenSSH public line ("<type> <Base64>") of what the converted text holds.
    static std::string public_of(const std::string& openssh) {
        ssh_key key = nullptr;
        if (ssh_pki_import_privkey_base64(openssh.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) return "(unreadable)";
        std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> owned(key, ssh_key_free);
        char* b64 = nullptr;
        if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return "(no public key)";
        std::string line = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + b64;
        ssh_string_free_char(b64);
        return line;
    }

    static std::string edited(std::string text, const std::string& from, const std::string& to) {
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    }

    static inline std::string* dir = nullptr;
    static inline PuttyKeys* keys = nullptr;
};

TEST_F(PuttyKey, ReadsEveryKindInEveryFormIntoTheSameKey) {
    for (const auto& kind : putty_kinds()) {
        for (const auto& form : putty_forms()) {
            SCOPED_TRACE(keys->file(kind.name, form));
            auto text = keys->text(kind.name, form);
            ASSERT_TRUE(is_putty_key(text));
            const char* passphrase = form.encrypted ? keys->passphrase().c_str() : nullptr;
            auto openssh = putty_key_to_openssh(text, passphrase);
            ASSERT_TRUE(openssh) << openssh.error();
            EXPECT_TRUE(openssh->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
            EXPECT_EQ(public_of(*openssh), keys->public_key(kind.name));
            // A passphrase given for a file that isn't encrypted is not used.
            if (!form.encrypted) {
                auto again = putty_key_to_openssh(text, "unused");
                ASSERT_TRUE(again) << again.error();
                EXPECT_EQ(*again, *openssh);
            }
        }
    }
}

TEST_F(PuttyKey, RefusesAMissingOrWrongPassphraseAndDamage) {
    const PuttyForm v2{2, false}, v2enc{2, true}, v3{3, false}, v3enc{3, true};
    auto plain3 = keys->text("ed25519", v3);
    auto enc3 = keys->text("ed25519", v3enc);
    auto plain2 = keys->text("rsa", v2);
    auto enc2 = keys->text("ecdsa256", v2enc);
    struct Case {
        const char* name;
        std::string text;
        const char* passphrase;
        std::string error;
    } cases[] = {
        {"v3 encrypted, no passphrase", enc3, nullptr, "the PuTTY key file is encrypted"},
        {"v2 encrypted, no passphrase", enc2, nullptr, "the PuTTY key file is encrypted"},
        {"v3 encrypted, wrong passphrase", enc3, "wrong", "the passphrase is wrong or the PuTTY key file is damaged"},
        {"v2 encrypted, wrong passphrase", enc2, "", "the passphrase is wrong or the PuTTY key file is damaged"},
        {"v3 comment changed", edited(plain3, "Comment: putty", "Comment: Putty"), nullptr,
         "the PuTTY key file is damaged: its MAC doesn't match its contents"},
        {"v2 comment changed", edited(plain2, "Comment: putty", "Comment: Putty"), nullptr,
         "the PuTTY key file is damaged: its MAC doesn't match its contents"},
        {"v3 encryption line dropped", edited(plain3, "Encryption: none\n", ""), nullptr,
         "the PuTTY key file is damaged: the line Encryption is missing"},
        {"v3 MAC line cut", plain3.substr(0, plain3.find("Private-MAC")), nullptr,
         "the PuTTY key file is damaged: the line Private-MAC is missing"},
        {"v3 private lines cut", plain3.substr(0, plain3.find("Private-Lines: ") + 17), nullptr,
         "the PuTTY key file is damaged: its Private lines end early"},
        {"v2 MAC not hexadecimal", edited(plain2, "Private-MAC: ", "Private-MAC: zz"), nullptr,
         "the PuTTY key file is damaged: the line Private-MAC isn't hexadecimal"},
        {"version 1", edited(plain3, "PuTTY-User-Key-File-3", "PuTTY-User-Key-File-1"), nullptr,
         "PuTTY key files of version 1 aren't supported"},
        {"unknown cipher", edited(plain3, "Encryption: none", "Encryption: aes128-ctr"), nullptr,
         "the PuTTY key file's encryption aes128-ctr isn't supported"},
        {"unknown derivation", edited(enc3, "Key-Derivation: Argon2id", "Key-Derivation: scrypt"), "x",
         "the PuTTY key file's key derivation scrypt isn't supported"},
        // Asking for 4 GiB of memory, or 2^24 passes, is refused before any derivation starts.
        {"too much memory", edited(enc3, "Argon2-Memory: 8192", "Argon2-Memory: 4194304"), "x",
         "the PuTTY key file asks for more key derivation work than Divude allows (4194304 KiB, 2 passes, 1 lanes)"},
        {"too many passes", edited(enc3, "Argon2-Passes: 2", "Argon2-Passes: 16777216"), "x",
         "the PuTTY key file asks for more key derivation work than Divude allows (8192 KiB, 16777216 passes, 1 "
         "lanes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = putty_key_to_openssh(c.text, c.passphrase);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_FALSE(is_putty_key("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
}

TEST_F(PuttyKey, AStricterLimitRefusesWhatTheDefaultsAllow) {
    auto text = keys->text("ed25519", {3, true});
    EXPECT_TRUE(putty_key_to_openssh(text, keys->passphrase().c_str()));
    auto refused = putty_key_to_openssh(text, keys->passphrase().c_str(), {.max_memory_kib = 4096});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "the PuTTY key file asks for more key derivation work than Divude allows (8192 KiB, 2 passes, 1 lanes)");
}

}  // namespace
}  // namespace ombrix::storage_sftp
