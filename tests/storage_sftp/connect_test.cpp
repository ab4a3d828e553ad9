// Connecting, logging in and the session registry, against a real sshd on loopback.

#include "tests/storage_sftp/test_runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace ombrix::storage_sftp {
namespace {

using namespace ombrix::test;
namespace fs = std::filesystem;

class StorageConnect : public ::testing::Test {
protected:
    SshdServer server;
    std::string known_hosts() const { return server.dir() + "/data/known_hosts.json"; }
};

TEST_F(StorageConnect, LogsInWithEachMethodInOrderAndRefusesWhatTheServerRefuses) {
    const std::string refused = "127.0.0.1 didn't accept the login for ombrixsftp";
    struct Case {
        const char* name;
        SshdOptions options;
        std::optional<std::string> password;
        std::optional<std::string> key;
        std::string error;              // empty: the login succeeds with the method in `accepted`
        bool login_attempted = true;
        std::string accepted = "";
    } cases[] = {
        {"ed25519 key", {.password = false}, std::nullopt, server.key("id_ed25519"), "", true, "Accepted publickey for ombrixsftp"},
        // The server accepts no plain ssh-rsa signatures, so this login needs rsa-sha2.
        {"rsa key with rsa-sha2", {.password = false}, std::nullopt, server.key("id_rsa"), "", true, "Accepted publickey for ombrixsftp"},
        {"encrypted key, password as passphrase", {.password = false}, server.password(), server.key("id_encrypted"), "", true,
         "Accepted publickey for ombrixsftp"},
        {"password only", {}, server.password(), std::nullopt, "", true, "Accepted password for ombrixsftp"},
        {"keyboard-interactive after the password login is refused",
         {.password = false, .keyboard_interactive = true}, server.password(), std::nullopt, "", true,
         "Accepted keyboard-interactive/pam for ombrixsftp"},
        {"refused key, then the password", {}, server.password(), server.key("id_stranger"), "", true,
         "Accepted password for ombrixsftp"},
        {"wrong password", {}, "not the password", std::nullopt, refused},
        {"refused key and no password", {}, std::nullopt, server.key("id_stranger"), refused},
        {"neither key nor password", {}, std::nullopt, std::nullopt, refused, false},
        {"unreadable key", {}, server.password(), "-----BEGIN OPENSSH PRIVATE KEY-----\ngarbage\n-----END OPENSSH PRIVATE KEY-----\n",
         "Couldn't read the private key: the key can't be decoded with the given passphrase, or its format isn't supported", false},
        {"encrypted key without a password", {}, std::nullopt, server.key("id_encrypted"),
         "Couldn't read the private key: the key is encrypted or its format isn't supported", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.start(c.options);
        write_text_file(server.log_file(), "");
        SftpServers servers(known_hosts());
        auto result = run(sftp_mkdir(servers, {connection_to(server, c.password, c.key), "made"}));
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error() << "\n" << server.log();
            EXPECT_TRUE(fs::is_directory(server.root() + "/made"));
            EXPECT_EQ(servers.map().size(), 1u);
            EXPECT_NE(server.log().find(c.accepted), std::string::npos) << server.log();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
            EXPECT_TRUE(servers.map().empty());
        }
        EXPECT_EQ(server.log().find("userauth-request") != std::string::npos, c.login_attempted) << server.log();
        fs::remove_all(server.root() + "/made");
    }
}

TEST_F(StorageConnect, RefusesAChangedHostKeyBeforeAnyCredentialAndKeepsTheRecordedKey) {
    server.start();
    {
        SftpServers servers(known_hosts());
        ASSERT_TRUE(run(sftp_mkdir(servers, {connection_to(server, server.password()), "a"})));
    }
    auto recorded = read_text_file(known_hosts());
    EXPECT_NE(recorded.find("ssh-ed25519"), std::string::npos);
    EXPECT_EQ(fs::status(known_hosts()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The same key again is accepted.
    {
        SftpServers servers(known_hosts());
        ASSERT_TRUE(run(sftp_mkdir(servers, {connection_to(server, server.password()), "a"})));
    }

    server.stop();
    server.replace_host_key();
    server.start();
    write_text_file(server.log_file(), "");
    SftpServers servers(known_hosts());
    auto result = run(sftp_mkdir(servers, {connection_to(server, server.password()), "b"}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Couldn't connect to 127.0.0.1: the server's host key (ssh-ed25519) differs from the key recorded for this server");
    EXPECT_EQ(server.log().find("userauth-request"), std::string::npos);
    EXPECT_EQ(read_text_file(known_hosts()), recorded);
    EXPECT_FALSE(fs::exists(server.root() + "/b"));
}

TEST_F(StorageConnect, GivesUpOnASilentServerAfterTenSeconds) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    StorageConnection silent{"127.0.0.1", ntohs(a.sin_port), "u", "p", std::nullopt, "/srv"};
    SftpServers servers(known_hosts());
    auto started = std::chrono::steady_clock::now();
    auto result = run(sftp_mkdir(servers, {silent, "a"}));
    auto took = std::chrono::steady_clock::now() - started;
    close(listener);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Timed out connecting to 127.0.0.1");
    EXPECT_GE(took, std::chrono::milliseconds(9900));
    EXPECT_LT(took, std::chrono::seconds(13));
}

TEST_F(StorageConnect, NamesTheHostWhenNothingListens) {
    SftpServers servers(known_hosts());
    StorageConnection closed{"127.0.0.1", free_port(), "u", "p", std::nullopt, "/srv"};
    auto result = run(sftp_mkdir(servers, {closed, "a"}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Couldn't connect to 127.0.0.1: Connection refused (os error 111)");
}

TEST_F(StorageConnect, TwoConcurrentMkdirsShareOneConnectionAndMakeNestedFolders) {
    server.start();
    write_text_file(server.log_file(), "");
    SftpServers servers(known_hosts());
    auto c = connection_to(server, server.password());
    auto first = spawn(sftp_mkdir(servers, {c, "a/b/c/d"}));
    auto second = spawn(sftp_mkdir(servers, {c, "a/b/e"}));
    auto r1 = wait(std::move(first));
    auto r2 = wait(std::move(second));
    EXPECT_TRUE(r1) << r1.error();
    EXPECT_TRUE(r2) << r2.error();
    EXPECT_TRUE(fs::is_directory(server.root() + "/a/b/c/d"));
    EXPECT_TRUE(fs::is_directory(server.root() + "/a/b/e"));
    EXPECT_EQ(count_of(server.log(), "Accepted password"), 1);

    // Another root on the same credentials shares the session; another password does not.
    auto other_root = c;
    other_root.root = server.root() + "/a";
    EXPECT_TRUE(run(sftp_mkdir(servers, {other_root, "f"})));
    EXPECT_EQ(servers.map().size(), 1u);
    EXPECT_TRUE(fs::is_directory(server.root() + "/a/f"));
}

int open_descriptors() {
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(StorageConnect, MkdirOfAFileFailsAndDropsTheSessionSoTheNextCallConnectsAgain) {
    server.start();
    write_text_file(server.root() + "/file", "x");
    write_text_file(server.log_file(), "");
    {
        SftpServers warm_up(known_hosts());  // starts the runtime's threads before counting
        ASSERT_FALSE(run(sftp_mkdir(warm_up, {connection_to(server, server.password()), ""})));
    }
    int descriptors = open_descriptors();
    auto servers_holder = std::make_unique<SftpServers>(known_hosts());
    auto& servers = *servers_holder;
    auto c = connection_to(server, server.password());
    auto result = run(sftp_mkdir(servers, {c, "file/sub"}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), server.root() + "/file isn't a folder");
    EXPECT_TRUE(servers.map().empty());
    EXPECT_TRUE(run(sftp_mkdir(servers, {c, "ok"})));
    EXPECT_EQ(count_of(server.log(), "Accepted password"), 2);

    // An invalid path is answered without touching the registry or the network.
    auto invalid = run(sftp_mkdir(servers, {c, "a/../b"}));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "\"a/../b\" isn't a valid storage path");
    EXPECT_EQ(count_of(server.log(), "Accepted password"), 2);

    // Dropping the sessions closes their sockets and event descriptors.
    servers_holder.reset();
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(StorageConnect, ASessionWhoseServerFallsSilentEndsAfterSixtySeconds) {
    server.start();
    SftpServers servers(known_hosts());
    auto c = connection_to(server, server.password());
    ASSERT_TRUE(run(sftp_mkdir(servers, {c, "one"})));
    auto session = servers.map().begin()->second;
    auto started = std::chrono::steady_clock::now();
    server.freeze_connections();
    for (int i = 0; i < 150 && !session->closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto took = std::chrono::steady_clock::now() - started;
    server.thaw_connections();
    EXPECT_TRUE(session->closed());
    EXPECT_GE(took, std::chrono::seconds(59));
    EXPECT_LT(took, std::chrono::seconds(66));
}

TEST_F(StorageConnect, ADroppedConnectionIsReplacedByTheNextCall) {
    server.start();
    write_text_file(server.log_file(), "");
    SftpServers servers(known_hosts());
    auto c = connection_to(server, server.password());
    ASSERT_TRUE(run(sftp_mkdir(servers, {c, "one"})));
    auto session = servers.map().begin()->second;
    server.drop_connections();
    for (int i = 0; i < 100 && !session->closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(session->closed());
    session.reset();
    auto result = run(sftp_mkdir(servers, {c, "two"}));
    EXPECT_TRUE(result) << result.error();
    EXPECT_TRUE(fs::is_directory(server.root() + "/two"));
    EXPECT_EQ(count_of(server.log(), "Accepted password"), 2);
}

TEST_F(StorageConnect, ARefusedSubsystemFailsTheConnect) {
    server.start({.subsystem_override = "/bin/false"});
    SftpServers servers(known_hosts());
    auto result = run(sftp_mkdir(servers, {connection_to(server, server.password()), "a"}));
    ASSERT_FALSE(result);
    EXPECT_TRUE(servers.map().empty());
    EXPECT_FALSE(result.error().empty());
}

}  // namespace
}  // namespace ombrix::storage_sftp
