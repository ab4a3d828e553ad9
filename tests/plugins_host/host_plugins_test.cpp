/*
 * Calls the host plugins' commands directly, with no window or page. The fixture's call() wraps a
 * payload in a test call, routes it by the plugin prefix of its name and blocks until the answer
 * arrives. The file scope is set once in the constructor, while the HTTP scopes go along with each
 * call and can be swapped within a test. Several commands form chains: the id that one answers is
 * the argument of the next.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/plugins/host/host_plugins.hpp"
#include "tests/support/framework_fakes.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_folder.hpp"

namespace ombrix::plugins {
namespace {

using framework::Answer;
using framework::GrantedScopes;
using framework::Scope;
using framework::testing::make_test_call;
using framework::testing::TestCallParts;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempFolder;

std::string text_of(const framework::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class HostPluginCalls : public ::testing::Test {
protected:
    // The plugins receive a pointer to m_fs_global, so that member is declared before m_plugins
    // and outlives them. `secret.txt` sits two levels above the allowed folder, as the target for
    // an escape.
    HostPluginCalls() : m_env("XDG_DOCUMENTS_DIR", (m_root / "Documents").string()) {
        std::filesystem::create_directories(m_root / "Documents/Ombrix");
        testing::write_text(m_root / "secret.txt", "secret");
        m_plugins = HostPlugins::create({.launch = {{"ombrix", "ombrix://runs/3"}, "/"}, .deep_link_schemes = {"ombrix"}});
        EXPECT_TRUE(m_plugins->set_fs_scope(&m_fs_global));
    }

    // Sends one call and waits for its answer.
    Answer call(std::string name, framework::Payload payload, framework::Headers headers = {}) {
        // The name is copied, not moved, because the routing and the failure message below still
        // need it.
        auto test = make_test_call(TestCallParts{.name = name, .payload = std::move(payload), .headers = std::move(headers)});
        // Keeps what follows the bar: `plugin:fs|read_dir` becomes `read_dir`.
        auto command = name.substr(name.find('|') + 1);
        // The call may be moved away here; its answer is read through `test.answer`, which stays
        // behind. A name with none of the three prefixes goes to the deep-link plugin.
        if (name.starts_with("plugin:fs|")) m_plugins->fs_command(command, std::move(test.call));
        else if (name.starts_with("plugin:http|")) m_plugins->http_command(command, std::move(test.call), m_http_scopes);
        else if (name.starts_with("plugin:resources|")) m_plugins->close_resource(test.call);
        else m_plugins->deep_link_command(command, test.call);
        auto answer = test.answer->wait();
        EXPECT_TRUE(answer) << name << " was never answered";
        // A missing answer becomes an error answer, so the test carries on and its own checks fail
        // too.
        return answer.value_or(Answer::error("no answer"));
    }

    // Plain joining of text: `rest` brings its own slash, and any `..` in it reaches the command
    // unresolved.
    std::string in(std::string_view rest) const { return (m_root / "Documents/Ombrix").string() + std::string(rest); }

    TempFolder m_root;
    ScopedEnv m_env;
    Scope m_fs_global{{{{"path", "$DOCUMENT/Ombrix"}}, {{"path", "$DOCUMENT/Ombrix/**"}}}, {}};
    Scope m_http_command{{{{"url", "http://*:*"}}, {{"url", "https://*:*"}}}, {}};
    // Holds pointers to scopes, not copies, so a scope placed here must live as long as calls use
    // it.
    GrantedScopes m_http_scopes{{&m_http_command}, nullptr};
    std::shared_ptr<HostPlugins> m_plugins;
};

TEST_F(HostPluginCalls, FsCommandsWorkInsideTheGlobalScopeAndRefuseOutsideIt) {
    EXPECT_EQ(call("plugin:fs|mkdir", json{{"path", in("/logs")}}).kind, Answer::Kind::Json);
    std::string data = "log data";
    // The body carries the file's bytes, so path and options travel as headers. The path is
    // percent-encoded: its leading slash is cut off and replaced by `%2F`, and the command must
    // decode it to reach the file.
    auto written = call("plugin:fs|write_file", framework::Bytes(data.begin(), data.end()),
                        {{"path", "%2F" + in("/logs/a b.txt").substr(1)}, {"options", "{}"}});
    ASSERT_EQ(written.kind, Answer::Kind::Json) << written.value;
    EXPECT_EQ(testing::read_text(in("/logs/a b.txt")), "log data");

    auto listed = call("plugin:fs|read_dir", json{{"path", in("/logs")}});
    EXPECT_EQ(listed.value, json::parse(R"([{"isDirectory":false,"isFile":true,"isSymlink":false,"name":"a b.txt"}])"));
    EXPECT_EQ(call("plugin:fs|stat", json{{"path", in("/logs/a b.txt")}}).value["size"], 8);

    // Begins with the allowed folder as text but leads to `secret.txt` in the root, so a
    // comparison of prefixes alone would let it through. The refusal repeats the path as it was
    // given.
    auto outside = in("/../../secret.txt");
    auto refused = call("plugin:fs|stat", json{{"path", outside}});
    EXPECT_EQ(refused.kind, Answer::Kind::Error);
    EXPECT_EQ(refused.value, "forbidden path: " + outside);
    EXPECT_EQ(call("plugin:fs|read_dir", json::object()).value,
              "invalid args `path` for command `plugin:fs|read_dir`: command plugin:fs|read_dir missing required key path");
    EXPECT_FALSE(m_plugins->check_path_access((m_root / "secret.txt").string()));
    EXPECT_TRUE(m_plugins->check_path_access(in("/logs/a b.txt")));
}

TEST_F(HostPluginCalls, FilesOpenedByFsTakeWritesUntilClosedAsResources) {
    auto rid = call("plugin:fs|open", json{{"path", in("/out.bin")}, {"options", {{"write", true}, {"create", true}}}});
    ASSERT_EQ(rid.kind, Answer::Kind::Json) << rid.value;
    std::string data = "abc";
    // The body is the data to write, so the id goes into a header as text. The answer is the
    // number of bytes written.
    auto written = call("plugin:fs|write", framework::Bytes(data.begin(), data.end()), {{"rid", rid.value.dump()}});
    EXPECT_EQ(written.value, 3);
    EXPECT_EQ(call("plugin:resources|close", json{{"rid", rid.value}}).value, nullptr);
    EXPECT_EQ(testing::read_text(in("/out.bin")), "abc");
    // Closing removes the id, so a second close is an error and not a silent success.
    EXPECT_EQ(call("plugin:resources|close", json{{"rid", rid.value}}).value, "no resource with id " + rid.value.dump());
}

TEST_F(HostPluginCalls, HttpCommandsFetchFromALoopbackServerWithinTheGrantedScopes) {
    // Echoes the requested path, so the body read later proves which request was answered.
    testing::HttpServer server([](const testing::HttpRequestSeen& request, testing::HttpServer&, int fd) {
        testing::HttpServer::send_all(fd, testing::HttpServer::response(200, "OK", "body of " + request.target));
    });
    auto rid = call("plugin:http|fetch", json{{"clientConfig", {{"method", "GET"}, {"url", server.url("/x")}, {"headers", json::array()}}}});
    ASSERT_EQ(rid.kind, Answer::Kind::Json) << rid.value;
    // Takes the id of the prepared request and answers the response's head, which carries an id of
    // its own for reading the body.
    auto head = call("plugin:http|fetch_send", json{{"rid", rid.value}});
    ASSERT_EQ(head.kind, Answer::Kind::Json) << head.value;
    EXPECT_EQ(head.value["status"], 200);
    std::string body;
    // The body arrives in raw pieces until an answer that is not raw, a JSON null, marks its end.
    // The limit of 100 rounds keeps a body that never ends from hanging the test.
    for (int round = 0; round < 100; ++round) {
        auto piece = call("plugin:http|fetch_read_body", json{{"rid", head.value["rid"]}});
        if (piece.kind != Answer::Kind::Raw) {
            EXPECT_EQ(piece.value, nullptr);
            break;
        }
        body += text_of(piece.bytes);
    }
    EXPECT_EQ(body, "body of /x");

    Scope https_only{{{{"url", "https://*:*"}}}, {}};
    m_http_scopes = {{&https_only}, nullptr};
    auto refused = call("plugin:http|fetch", json{{"clientConfig", {{"url", server.url("/x")}}}});
    EXPECT_EQ(refused.value, "url not allowed on the configured scope: " + server.url("/x"));
    // Still one request: the refused call was stopped before it reached the server.
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(HostPluginCalls, DeepLinkAnswersTheLinkThatStartedTheProcess) {
    // The link passed in the launch arguments at creation is not reported yet; it appears only
    // once start() has been given the arguments.
    EXPECT_EQ(call("plugin:deep-link|get_current", json::object()).value, nullptr);
    m_plugins->deep_links().start({"ombrix", "ombrix://runs/3"});
    EXPECT_EQ(call("plugin:deep-link|get_current", json::object()).value, json({"ombrix://runs/3"}));
}

}  // namespace
}  // namespace ombrix::plugins
