// The window's socket and its server: where it is, who may connect, and when it goes.

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "support.hpp"

namespace ombrix::agent::window::testing {
namespace {

// Drives a window's server through real Unix sockets. Most tests go through agent_listen, then
// talk to the path as a RawClient, whose request reaches a FakePage and comes back as one line of
// JSON. The peer test instead puts the page in the window's channel itself and starts the server
// directly on a socket whose modes it has loosened. A page answers by posting to the main thread,
// so that thread has to outlive the runtime.
constexpr std::string_view kInfo = R"({"jsonrpc":"2.0","id":1,"method":"info"})" "\n";

using AgentSocketServer = AgentWindowFixture;

// Runs fn in a child process that has dropped to the nobody user; answers the child's exit code.
int as_other_user(const std::function<int()>& fn) {
    // Only the calling thread exists in the child, so fn must not count on the server or runtime
    // threads; those keep running in the parent and serve the child through the socket.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group. Exit code 100 marks a failed drop and 101, below, a child that did not exit
        // normally, so neither passes for a result of fn.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// The sockets that a freshly started program inherits from this process.
int inherited_sockets() {
    // The shell expands $$ to its own process id, so the listing shows what survived the exec into
    // sh. The pipe that popen adds is listed as "pipe:" and is not counted.
    FILE* out = ::popen("ls -l /proc/$$/fd", "r");
    std::string text;
    char chunk[512];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
    ::pclose(out);
    int count = 0;
    for (std::size_t at = text.find("socket:"); at != std::string::npos; at = text.find("socket:", at + 1)) ++count;
    return count;
}

TEST_F(AgentSocketServer, ListenMakesAnOwnerOnlySocketNamedAfterTheWindow) {
    auto page = listen("main");
    page->answer_with(info_page);
    const std::string id = agent_window(m_windows, "main")->id;
    const fs::path path = m_folder.path() / ("ombrix-studio-agent-" + id);
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    RawClient client(path);
    client.write(kInfo);
    EXPECT_NE(client.read_line().find(R"("id":")" + id + "\""), std::string::npos);
    // Neither the listening socket nor the connection reaches a child program.
    EXPECT_EQ(inherited_sockets(), 0);
}

TEST_F(AgentSocketServer, AReloadKeepsThePathTheServerAndOpenConnections) {
    auto page = listen("main");
    const fs::path path = socket_of("main");
    RawClient client(path);
    // Only the second page is told how to answer. If the old connection still reached the first
    // page, no reply would come and read_line would give "<timeout>".
    auto again = listen("main");
    again->answer_with(info_page);
    EXPECT_EQ(socket_of("main"), path);
    client.write(kInfo);
    EXPECT_NE(client.read_line().find("\"result\""), std::string::npos);
}

TEST_F(AgentSocketServer, ClientsThatConnectAtOnceAreAllServed) {
    auto page = listen("main");
    page->answer_with(info_page);
    const fs::path path = socket_of("main");
    // Connecting back to back leaves several clients in the backlog behind one wake-up of the server.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<RawClient>(path));
    for (auto& client : clients) client->write(kInfo);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(clients[i]->read_line().find("\"result\""), std::string::npos);
    }
}

TEST_F(AgentSocketServer, TwoListensAtOnceStartOneServer) {
    auto window = agent_window(m_windows, "main");
    // Sized before the threads start, so each thread writes its own element and the references
    // stay valid.
    std::vector<Status> results(2);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&] {
            result = agent_listen(m_windows, "main", std::make_shared<FakePage>(m_windows, "main"), m_runtime->io(),
                                  window_runs_command);
        });
    }
    for (auto& t : threads) t.join();
    // A second server would have found the address taken and failed.
    for (const auto& result : results) EXPECT_TRUE(result) << result.error();
}

TEST_F(AgentSocketServer, AnAddressInUseFailsListenUntilItIsFree) {
    // The window's id, and so its path, is settled before any listen, which lets the test occupy
    // the address first.
    const fs::path path = socket_of("main");
    auto foreign = create_agent_socket(path);
    ASSERT_TRUE(foreign) << foreign.error();

    auto status = agent_listen(m_windows, "main", std::make_shared<FakePage>(m_windows, "main"), m_runtime->io(),
                               window_runs_command);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Address already in use (os error 98)");
    // A failed listen must leave no task behind; the same window listens again below and has to
    // start a real server then.
    EXPECT_FALSE(agent_window(m_windows, "main")->task.with([](std::optional<EndpointTask>& t) { return t.has_value(); }));

    // The other server ends without removing its file; the file left behind is replaced.
    foreign->fd.reset();
    auto page = listen("main");
    page->answer_with(info_page);
    RawClient client(path);
    client.write(kInfo);
    EXPECT_NE(client.read_line().find("\"result\""), std::string::npos);
}

TEST(AgentSocketFile, AFileThatIsNotASocketIsNeverReplaced) {
    RuntimeFolder folder;
    const fs::path path = agent_socket_path(folder.path(), "0a1b2c3d");
    EXPECT_EQ(path.filename(), "ombrix-studio-agent-0a1b2c3d");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // socket is tried.
    std::ofstream(path) << "keep";
    auto socket = create_agent_socket(path);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error(), "Address already in use (os error 98)");
    std::ifstream in(path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
}

TEST_F(AgentSocketServer, RemovingTheWindowEndsTheServerButNotItsConnections) {
    auto page = listen("main");
    page->answer_with(info_page);
    const fs::path path = socket_of("main");
    // Copies the task handle out while the record still exists; after the removal it is the only
    // way to watch the server end.
    auto task = *agent_window(m_windows, "main")->task.with([](std::optional<EndpointTask>& t) { return t; });
    RawClient open(path);
    open.write(kInfo);
    // Waiting for this reply proves the connection was accepted, not merely left in the backlog,
    // before the server goes.
    ASSERT_NE(open.read_line().find("\"result\""), std::string::npos);

    remove_agent_window(m_windows, "main");
    ASSERT_TRUE(eventually([&] { return !task.running(); }));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    RawClient late(path);
    // ENOENT means the name itself is gone; a leftover file without a listener would give
    // ECONNREFUSED.
    EXPECT_EQ(late.connect_error(), ENOENT);

    // The connection still serves; only the page of the removed window can no longer answer it.
    open.write(R"({"jsonrpc":"2.0","id":1,"method":"Info"})" "\n");
    // Method names are case-sensitive, so "Info" is unknown, and this error shows that the open
    // connection is still read and answered.
    EXPECT_EQ(open.read_line(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Unknown method Info"}})" "\n");
}

TEST_F(AgentSocketServer, AtExitEveryServerEndsAndEveryRecordGoes) {
    listen("main");
    listen("window-1");
    // This window has a record but never listens, so the removal also meets a record without a
    // server.
    agent_window(m_windows, "window-2");
    std::vector<EndpointTask> tasks;
    std::vector<fs::path> paths;
    for (const char* label : {"main", "window-1"}) {
        paths.push_back(socket_of(label));
        tasks.push_back(*agent_window(m_windows, label)->task.with([](std::optional<EndpointTask>& t) { return t; }));
    }
    EXPECT_NE(paths[0], paths[1]);
    remove_all_agent_windows(m_windows);
    EXPECT_TRUE(m_windows.labels().empty());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        EXPECT_TRUE(eventually([&] { return !tasks[i].running(); }));
        EXPECT_FALSE(fs::exists(fs::symlink_status(paths[i])));
    }
}

TEST_F(AgentSocketServer, StoppingTheRuntimeRemovesTheSocketFile) {
    listen("main");
    const fs::path path = socket_of("main");
    ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
    // No eventually here: the file must already be gone when the runtime's destructor returns.
    m_runtime.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(AgentSocketServer, AnotherUserCannotReachTheSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    listen("main");
    const fs::path path = socket_of("main");
    // The folder comes from mkdtemp with mode 0700, so connect already fails with EACCES on the
    // way to the socket.
    const int code = as_other_user([&] {
        RawClient client(path);
        return client.connect_error() == EACCES ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

TEST(AgentSocketPeer, APeerOfAnotherUserIsClosedWithoutAReply) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // A folder and a socket that the other user may reach, so that only the server's own check of
    // the peer stands in the way.
    std::string pattern = (fs::temp_directory_path() / "agent-peer-XXXXXX").string();
    const fs::path folder = ::mkdtemp(pattern.data());
    ::chmod(folder.c_str(), 0711);
    const fs::path path = agent_socket_path(folder, "0a1b2c3d");
    auto socket = create_agent_socket(path);
    ASSERT_TRUE(socket) << socket.error();
    ::chmod(path.c_str(), 0666);

    runtime::QueueMainThread main;
    set_main_thread(&main);
    AgentWindows windows;
    auto window = agent_window(windows, "main");
    auto page = std::make_shared<FakePage>(windows, "main");
    page->answer_with(info_page);
    // agent_listen is not used here, so the page is put in place by hand before the server starts.
    window->channel.with([&](std::shared_ptr<PageChannel>& channel) { channel = page; });
    {
        runtime::Runtime runtime(runtime::Runtime::Options{.workers = 2});
        runtime.start();
        auto task = start_agent_socket_server(runtime.io(), std::move(*socket), window, window_runs_command);

        // Exit code 2 means the connect failed, and 3 that something was read or the wait timed
        // out, since "<timeout>" is not empty.
        const int code = as_other_user([&] {
            RawClient client(path);
            if (client.connect_error() != 0) return 2;
            // The server may already have closed, so a failing write is no fault here.
            (void)::send(client.fd(), kInfo.data(), kInfo.size(), MSG_NOSIGNAL);
            return client.closed_without_reply() ? 0 : 3;
        });
        EXPECT_EQ(code, 0);
        // Checked before the owner connects, whose own request does reach the page.
        EXPECT_TRUE(page->messages().empty());

        // The owner on the same socket is served.
        RawClient owner(path);
        owner.write(kInfo);
        EXPECT_NE(owner.read_line().find("\"result\""), std::string::npos);
        task.abort();
    }
    main.stop();
    set_main_thread(nullptr);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace ombrix::agent::window::testing
