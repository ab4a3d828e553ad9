// Connecting, logging in and the session registry, against a real sshd on loopback.

#include "tests/storage_sftp/putty_keys.hpp"
#include "tests/storage_sftp/test_runtime.hpp"
#include "tests/support/limits.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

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

TEST_F(StorageConnect, LogsInWithPuttyKeysOfEveryKindAndForm) {
    PuttyKeys keys(server.dir(), server.password());
    std::string authorized = read_text_file(server.dir() + "/authorized_keys");
    for (const auto& kind : putty_kinds()) authorized += keys.public_line(kind.name);
    write_text_file(server.dir() + "/authorized_keys", authorized);
    server.start({.password = false});
    for (const auto& kind : putty_kinds()) {
        for (const auto& form : putty_forms()) {
            SCOPED_TRACE(keys.file(kind.name, form));
            write_text_file(server.log_file(), "");
            SftpServers servers(known_hosts());
            // An encrypted file's passphrase is the connection's password.
            std::optional<std::string> password;
            if (form.encrypted) password = server.password();
            auto result = run(sftp_mkdir(servers, {connection_to(server, password, keys.text(kind.name, form)), "made"}));
            EXPECT_TRUE(result) << result.error() << "\n" << server.log();
            EXPECT_NE(server.log().find("Accepted publickey for ombrixsftp"), std::string::npos) << server.log();
        }
    }

    // Without its passphrase an encrypted file is refused before any login.
    write_text_file(server.log_file(), "");
    SftpServers servers(known_hosts());
    auto refused = run(sftp_mkdir(servers, {connection_to(server, std::nullopt, keys.text("rsa", {3, true})), "x"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Couldn't read the private key: the PuTTY key file is encrypted");
    EXPECT_EQ(server.log().find("userauth-request"), std::string::npos);
    auto wrong = run(sftp_mkdir(servers, {connection_to(server, "not it", keys.text("ecdsa256", {2, true})), "x"}));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "Couldn't read the private key: the passphrase is wrong or the PuTTY key file is damaged");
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

TEST(StorageConnectSettings, AreTheProgramsTimes) {
    ConnectSettings settings;
    EXPECT_EQ(settings.connect_deadline, std::chrono::seconds(10));
    EXPECT_EQ(settings.keepalive_interval, std::chrono::seconds(15));
    EXPECT_EQ(settings.keepalive_limit, 3);
    EXPECT_EQ(settings.login_deadline, std::chrono::seconds(20));
    EXPECT_TRUE(settings.resolver);
}

// A listener on loopback that accepts connections and never says anything.
class SilentListener {
public:
    SilentListener() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(m_fd, 4), 0);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~SilentListener() { close(m_fd); }
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A command on a connection that can't be made within the deadline: it fails with the host's name
// once the deadline has passed, and nothing is stored.
void expect_timed_out(SftpServers& servers, const StorageConnection& connection) {
    auto started = std::chrono::steady_clock::now();
    auto result = run(sftp_mkdir(servers, {connection, "a"}));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Timed out connecting to " + connection.host);
    EXPECT_GE(took, servers.settings().connect_deadline);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(servers.map().empty());
}

TEST_F(StorageConnect, GivesUpOnASilentServerAtTheConnectDeadline) {
    SilentListener listener;
    SftpServers servers(known_hosts(), {.connect_deadline = std::chrono::milliseconds(300)});
    expect_timed_out(servers, {"127.0.0.1", listener.port(), "u", "p", std::nullopt, "/srv"});
}

// A resolver whose lookups of names ending in ".held" wait until the test answers them; other
// names go to the system resolver.
class HeldResolver {
public:
    HostResolver resolver() {
        return [this, system = system_resolver()](const std::string& host, uint16_t port, LookupDone done) {
            if (!host.ends_with(".held")) return system(host, port, std::move(done));
            std::lock_guard lock(m_mutex);
            m_held.push_back(std::move(done));
            m_changed.notify_all();
        };
    }
    bool wait_for(size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_held.size() >= count; });
    }
    void answer_all(const Result<HostAddresses>& outcome) {
        std::vector<LookupDone> held;
        {
            std::lock_guard lock(m_mutex);
            held.swap(m_held);
        }
        for (auto& done : held) done(outcome);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<LookupDone> m_held;
};

TEST_F(StorageConnect, ALookupThatNeverAnswersEndsAtTheConnectDeadline) {
    HeldResolver held;
    SftpServers servers(known_hosts(), {.connect_deadline = std::chrono::milliseconds(200), .resolver = held.resolver()});
    expect_timed_out(servers, {"storage.held", 22, "u", "p", std::nullopt, "/srv"});
    // An answer that comes after the deadline goes nowhere.
    ASSERT_TRUE(held.wait_for(1));
    held.answer_all(HostAddresses{});
    EXPECT_TRUE(servers.map().empty());
}

TEST_F(StorageConnect, OtherCommandsGoOnWhileANameLookupWaits) {
    server.start();
    HeldResolver held;
    SftpServers servers(known_hosts(), {.resolver = held.resolver()});
    StorageConnection slow{"storage.held", server.port(), "u", "p", std::nullopt, "/srv"};
    auto waiting = spawn(sftp_mkdir(servers, {slow, "a"}));
    ASSERT_TRUE(held.wait_for(1));

    // The registry is free while the lookup waits: a command for another server connects and ends.
    auto other = wait(spawn(sftp_mkdir(servers, {connection_to(server, server.password()), "made"})),
                      std::chrono::seconds(30));
    EXPECT_TRUE(other) << other.error();
    EXPECT_TRUE(fs::is_directory(server.root() + "/made"));
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    held.answer_all(fail(std::string("Name or service not known")));
    auto failed = wait(std::move(waiting));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Couldn't connect to storage.held: Name or service not known");
    EXPECT_EQ(servers.map().size(), 1u);
}

TEST_F(StorageConnect, AHostWithoutAddressesOrThatTheResolverRefusesIsNamed) {
    HeldResolver held;
    SftpServers servers(known_hosts(), {.resolver = held.resolver()});
    StorageConnection nowhere{"nowhere.held", 22, "u", "p", std::nullopt, "/srv"};
    auto empty = spawn(sftp_mkdir(servers, {nowhere, "a"}));
    ASSERT_TRUE(held.wait_for(1));
    held.answer_all(HostAddresses{});
    auto result = wait(std::move(empty));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Couldn't connect to nowhere.held: no address found");

    SftpServers system(known_hosts());
    StorageConnection nul{std::string("127.0.0.1\0.example", 18), 22, "u", "p", std::nullopt, "/srv"};
    auto refused_name = run(sftp_mkdir(system, {nul, "a"}));
    ASSERT_FALSE(refused_name);
    EXPECT_EQ(refused_name.error(), std::string("Couldn't connect to 127.0.0.1\0.example: the host name holds a NUL character", 75));

    // The system resolver reads names of this machine without asking the network.
    StorageConnection local{"localhost", free_port(), "u", "p", std::nullopt, "/srv"};
    auto refused = run(sftp_mkdir(system, {local, "a"}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Couldn't connect to localhost: Connection refused (os error 111)") ||
                refused.error().starts_with("Couldn't connect to localhost: Cannot assign requested address"))
        << refused.error();
}

TEST_F(StorageConnect, TheTestServerMovesOffAPortThatAnotherProcessTook) {
    // Another process listens on the port before the server starts again: a probe of the port
    // alone would take that listener for the server. Tests running beside this one can take the
    // freed port first; then the round is tried again on another port.
    int taken = -1;
    uint16_t first = 0;
    for (int round = 0; round < 5 && taken < 0; ++round) {
        server.start();
        first = server.port();
        server.stop();
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // past the probe's closed connections
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(first);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s, 4) == 0) {
            taken = s;
        } else {
            close(s);
        }
    }
    ASSERT_GE(taken, 0) << "no freed port could be taken in five rounds";
    server.start();
    EXPECT_NE(server.port(), first);
    SftpServers servers(known_hosts());
    auto result = run(sftp_mkdir(servers, {connection_to(server, server.password()), "moved"}));
    close(taken);
    EXPECT_TRUE(result) << result.error();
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
    {
        // Starts the runtime's threads and its timers' descriptors before counting.
        SftpServers warm_up(known_hosts());
        ASSERT_TRUE(run(sftp_mkdir(warm_up, {connection_to(server, server.password()), "warm"})));
    }
    write_text_file(server.log_file(), "");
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

TEST_F(StorageConnect, ASessionWhoseServerFallsSilentEndsAfterItsKeepAlivesGoUnanswered) {
    server.start();
    // Keep-alives every second, three unanswered ones ending the session: four seconds after the last
    // packet, where the program's settings give 60 s. (Shorter intervals let a server slowed by a
    // loaded machine look silent.)
    const auto interval = std::chrono::seconds(1);
    SftpServers servers(known_hosts(), {.keepalive_interval = interval, .keepalive_limit = 3});
    auto c = connection_to(server, server.password());
    ASSERT_TRUE(run(sftp_mkdir(servers, {c, "one"})));
    auto session = servers.map().begin()->second;
    // Answered keep-alives keep an idle session open.
    std::this_thread::sleep_for(6 * interval);
    EXPECT_FALSE(session->closed());
    auto started = std::chrono::steady_clock::now();
    {
        auto frozen = server.freeze_connections();
        for (int i = 0; i < 1000 && !session->closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(session->closed());
    // Counted from the last packet, which may have come well before the freeze on a loaded machine, so
    // only the upper bound is fixed; that answered keep-alives keep the session open is shown above.
    EXPECT_LT(took, std::chrono::seconds(12));

    // The next command finds the session closed and connects anew.
    session.reset();
    auto again = run(sftp_mkdir(servers, {c, "two"}));
    EXPECT_TRUE(again) << again.error();
    EXPECT_TRUE(fs::is_directory(server.root() + "/two"));
}

// Every answer to a keep-alive counts, also one that the SSH library takes off the socket inside its
// own calls before the wait for data could see it: with one unanswered keep-alive ending the session,
// a single answer counted as missing would end it here.
TEST_F(StorageConnect, EveryAnsweredKeepAliveKeepsTheSessionOpen) {
    server.start();
    const auto interval = std::chrono::milliseconds(400);
    SftpServers servers(known_hosts(), {.keepalive_interval = interval, .keepalive_limit = 1});
    auto c = connection_to(server, server.password());
    ASSERT_TRUE(run(sftp_mkdir(servers, {c, "one"})));
    auto session = servers.map().begin()->second;
    for (int i = 0; i < 40 && !session->closed(); ++i) std::this_thread::sleep_for(interval / 2);
    EXPECT_FALSE(session->closed());
}

TEST_F(StorageConnect, ADroppedConnectionIsReplacedByTheNextCall) {
    server.start();
    write_text_file(server.log_file(), "");
    SftpServers servers(known_hosts());
    auto c = connection_to(server, server.password());
    ASSERT_TRUE(run(sftp_mkdir(servers, {c, "one"})));
    auto session = servers.map().begin()->second;
    server.drop_connections();
    ASSERT_TRUE(ombrix::testing::eventually([&] { return session->closed(); }));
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
