#pragma once
// What the updater's tests make at run time: minisign keys and signatures made by the minisign tool,
// a certificate authority and server certificates made by the openssl tool, and settings for an
// updater whose folders lie in a test's temporary folder.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64/base64.hpp"
#include "base/process/process.hpp"
#include "src/updater/settings.hpp"

namespace ombrix::updater_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "ombrix-updater-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }
    fs::path operator/(std::string_view name) const { return m_path / name; }

private:
    fs::path m_path;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a tool and fails the test when it does not exit with 0.
inline void run_tool(const std::string& program, std::vector<std::string> args) {
    process::Command command{.program = program, .args = std::move(args)};
    command.in = process::Stdio::Null;
    auto ran = process::run_collect(std::move(command), std::chrono::seconds(30));
    ASSERT_TRUE(ran) << program << ": " << ran.error();
    ASSERT_TRUE(ran->status.success()) << program << ": " << ran->err;
}

// A minisign key pair in its own folder, as the release pipeline makes one.
class SigningKey {
public:
    explicit SigningKey(fs::path folder) : m_folder(std::move(folder)) {
        fs::create_directories(m_folder);
        run_tool("minisign", {"-G", "-W", "-p", (m_folder / "key.pub").string(), "-s", (m_folder / "key.sec").string()});
    }

    // The packaged form of the public key: the Base64 text of the key file.
    std::string public_key() const { return base64::encode(read_file(m_folder / "key.pub")); }

    // The Base64 text of the signature file of `data`, prehashed unless `legacy`.
    std::string sign(std::string_view data, std::string_view trusted_comment, bool legacy = false) const {
        auto file = m_folder / ("signed-" + std::to_string(m_count++));
        write_file(file, data);
        std::vector<std::string> args{"-S", "-s", (m_folder / "key.sec").string(), "-m", file.string(),
                                      "-x", file.string() + ".minisig", "-t", std::string(trusted_comment)};
        if (legacy) args.push_back("-l");
        run_tool("minisign", args);
        return base64::encode(read_file(file.string() + ".minisig"));
    }

private:
    fs::path m_folder;
    mutable int m_count = 0;
};

// A certificate authority and the certificates it signs, made with openssl in a folder.
class TestCa {
public:
    explicit TestCa(fs::path folder, std::string name = "Ombrix Test CA") : m_folder(std::move(folder)) {
        fs::create_directories(m_folder);
        run_tool("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                             "-keyout", key().string(), "-out", certificate().string(), "-days", "2", "-subj",
                             "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"});
    }

    fs::path certificate() const { return m_folder / "ca.pem"; }
    fs::path key() const { return m_folder / "ca.key"; }

    struct ServerCertificate {
        fs::path certificate;
        fs::path key;
    };

    // A server certificate for the subject alternative names, for example "IP:127.0.0.1".
    ServerCertificate issue(const std::string& name, const std::string& alt_names) const {
        ServerCertificate out{m_folder / (name + ".pem"), m_folder / (name + ".key")};
        auto request = m_folder / (name + ".csr");
        auto extensions = m_folder / (name + ".ext");
        write_file(extensions, "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" + alt_names + "\n");
        run_tool("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                             out.key.string(), "-out", request.string(), "-subj", "/CN=" + name});
        run_tool("openssl", {"x509", "-req", "-in", request.string(), "-CA", certificate().string(), "-CAkey",
                             key().string(), "-CAcreateserial", "-out", out.certificate.string(), "-days", "2",
                             "-extfile", extensions.string()});
        return out;
    }

private:
    fs::path m_folder;
};

// Settings of an updater running 2026.1.1 whose folders lie under `root`, whose update host is `host`
// (its stable feed is the packaged endpoint) and whose packaged key is `pubkey`.
inline updater::UpdaterSettings test_settings(const fs::path& root, const std::string& host, const std::string& pubkey) {
    updater::UpdaterSettings settings;
    settings.running_version = "2026.1.1";
    settings.update_host = host;
    settings.packaged = {{"endpoints", {host + "/studio/stable/latest.json"}}, {"pubkey", pubkey}};
    settings.user_agent = "ombrix-updater/2026.1.1";
    settings.cache_folder = [root]() -> Result<fs::path> { return root / "cache"; };
    settings.temporary_folder = [root] {
        fs::create_directories(root / "tmp");
        return root / "tmp";
    };
    return settings;
}

}  // namespace ombrix::updater_test
