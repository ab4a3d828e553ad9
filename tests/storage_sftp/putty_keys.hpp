#pragma once
// PuTTY key files made by puttygen at test time: one key per kind, saved in each form of the file.

#include "tests/storage_sftp/sshd_server.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace ombrix::test {

struct PuttyKind {
    const char* name;  // also the file name's stem
    const char* type;  // puttygen -t
    const char* bits;  // puttygen -b, or ""
};

inline const std::vector<PuttyKind>& putty_kinds() {
    static const std::vector<PuttyKind> kinds = {
        {"ed25519", "ed25519", ""},
        {"ecdsa256", "ecdsa", "256"},
        {"ecdsa384", "ecdsa", "384"},
        {"ecdsa521", "ecdsa", "521"},
        {"rsa", "rsa", "2048"},
    };
    return kinds;
}

struct PuttyForm {
    int version;
    bool encrypted;
};

inline const std::vector<PuttyForm>& putty_forms() {
    static const std::vector<PuttyForm> forms = {{2, false}, {2, true}, {3, false}, {3, true}};
    return forms;
}

// Makes the keys in `dir`; files are "<kind>-v<version>[-enc].ppk" and "<kind>.pub" (OpenSSH form).
class PuttyKeys {
public:
    PuttyKeys(std::string dir, std::string passphrase) : m_dir(std::move(dir)), m_passphrase(std::move(passphrase)) {
        write_private(m_dir + "/putty-pass", m_passphrase);
        write_private(m_dir + "/putty-empty", "");
        for (const auto& kind : putty_kinds()) {
            std::string first = m_dir + "/" + kind.name + "-new.ppk";
            std::vector<std::string> args = {"puttygen", "-q", "-t", kind.type};
            if (*kind.bits) args.insert(args.end(), {"-b", kind.bits});
            args.insert(args.end(), {"-C", std::string("putty ") + kind.name, "-o", first, "--new-passphrase",
                                     m_dir + "/putty-empty", "--random-device", "/dev/urandom"});
            EXPECT_EQ(run_command(args), 0) << kind.name;
            for (const auto& form : putty_forms()) {
                // Version 3 files take two Argon2 passes, so reading one stays quick.
                EXPECT_EQ(run_command({"puttygen", first, "-q", "-P", "-o", file(kind.name, form), "--new-passphrase",
                                       m_dir + (form.encrypted ? "/putty-pass" : "/putty-empty"), "--ppk-param",
                                       "version=" + std::to_string(form.version) + ",passes=2"}),
                          0)
                    << kind.name;
            }
            EXPECT_EQ(run_command({"puttygen", first, "-q", "-L", "-o", m_dir + "/" + kind.name + ".pub"}), 0);
        }
    }

    std::string file(const std::string& kind, const PuttyForm& form) const {
        return m_dir + "/" + kind + "-v" + std::to_string(form.version) + (form.encrypted ? "-enc" : "") + ".ppk";
    }
    std::string text(const std::string& kind, const PuttyForm& form) const { return read_text_file(file(kind, form)); }
    // "<type> <Base64>" of the key's OpenSSH public line, without its comment.
    std::string public_key(const std::string& kind) const {
        auto line = read_text_file(m_dir + "/" + kind + ".pub");
        auto second_space = line.find(' ', line.find(' ') + 1);
        return line.substr(0, second_space);
    }
    std::string public_line(const std::string& kind) const { return read_text_file(m_dir + "/" + kind + ".pub"); }
    const std::string& passphrase() const { return m_passphrase; }

private:
    static void write_private(const std::string& path, const std::string& text) {
        write_text_file(path, text);
        chmod(path.c_str(), 0600);
    }

    std::string m_dir;
    std::string m_passphrase;
};

}  // namespace ombrix::test
