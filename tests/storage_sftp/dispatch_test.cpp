// The storage commands as the page reaches them: through the command dispatcher, with their
// arguments read from the call, run as tasks on the runtime against a real sshd.

#include "src/app/commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/storage_sftp/test_runtime.hpp"
#include "tests/support/framework_fakes.hpp"

namespace ombrix::storage_sftp {
namespace {

using framework::Answer;
using framework::Bytes;
using framework::Payload;
using nlohmann::json;

// Percent-encodes every byte but the unreserved ones, as the page encodes its request headers.
std::string percent_encoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

class StorageDispatch : public ::testing::Test {
protected:
    StorageDispatch() {
        states.manage<SftpServers>(server.dir() + "/data/known_hosts.json");
        states.manage<SftpUploads>();
        services.io = &test::test_runtime().io();
    }

    std::optional<Answer> call(std::string name, Payload payload, framework::Headers headers = {}) {
        auto test_call = framework::testing::make_test_call(
            {.name = std::move(name), .payload = std::move(payload), .headers = std::move(headers), .states = &states});
        if (!app::command_dispatcher(std::move(test_call.call), services)) return std::nullopt;
        return test_call.answer->wait();
    }

    json connection_json() const {
        return {{"host", "127.0.0.1"},          {"port", server.port()}, {"username", test::SshdServer::kUser},
                {"password", server.password()}, {"privateKey", nullptr}, {"root", server.root()}};
    }

    static std::string error_of(const std::optional<Answer>& answer) {
        if (!answer || answer->kind != Answer::Kind::Error) return "(no error)";
        return answer->value.get<std::string>();
    }

    test::SshdServer server;
    framework::StateRegistry states;
    app::CommandServices services;
};

TEST_F(StorageDispatch, AnswersArgumentFaultsBeforeAnyConnection) {
    struct Case {
        const char* name;
        json payload;
        const char* error;
    };
    const json connection = connection_json();
    const Case cases[] = {
        {"sftp_list", json::object(),
         "invalid args `connection` for command `sftp_list`: command sftp_list missing required key connection"},
        {"sftp_rename", {{"connection", connection}, {"from", "a"}},
         "invalid args `to` for command `sftp_rename`: command sftp_rename missing required key to"},
        {"sftp_upload",
         {{"connection", connection}, {"localPath", "/x"}, {"path", "x"}, {"uploadId", "u"}, {"onProgress", 5}},
         "invalid args `onProgress` for command `sftp_upload`: invalid type: integer `5`, expected a channel"},
        {"sftp_upload",
         {{"connection", connection}, {"localPath", 7}, {"path", "x"}, {"uploadId", "u"}},
         "invalid args `localPath` for command `sftp_upload`: invalid type: integer `7`, expected path string"},
        {"sftp_download", {{"connection", connection}, {"path", "x"}, {"localPath", nullptr}},
         "invalid args `localPath` for command `sftp_download`: invalid type: null, expected path string"},
        {"sftp_download", {{"connection", connection}, {"path", 1}},
         "invalid args `path` for command `sftp_download`: invalid type: integer `1`, expected a string"},
        {"sftp_download", {{"path", 1}},
         "invalid args `connection` for command `sftp_download`: command sftp_download missing required key "
         "connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(call(c.name, c.payload)), c.error);
    }
    // A connection of the wrong shape fails with the reader's cause under the shared wording.
    EXPECT_TRUE(error_of(call("sftp_read", json{{"connection", 5}, {"path", "a"}}))
                    .starts_with("invalid args `connection` for command `sftp_read`: "));
    EXPECT_EQ(error_of(call("sftp_write", Bytes{1}, {{"ombrix-path", "a"}})), "Missing the ombrix-connection header");
}

TEST_F(StorageDispatch, WritesListsReadsAndRemovesAFileOnARealServer) {
    server.start();
    const json connection = connection_json();

    auto made = call("sftp_mkdir", json{{"connection", connection}, {"path", "notes"}});
    ASSERT_TRUE(made);
    ASSERT_EQ(made->kind, Answer::Kind::Json) << error_of(made);
    EXPECT_TRUE(std::filesystem::is_directory(server.root() + "/notes"));

    auto written = call("sftp_write", Bytes{'h', 'e', 'l', 'l', 'o'},
                        {{"ombrix-connection", percent_encoded(connection.dump())},
                         {"ombrix-path", percent_encoded("notes/a b.txt")}});
    ASSERT_TRUE(written);
    ASSERT_EQ(written->kind, Answer::Kind::Json) << error_of(written);

    auto listed = call("sftp_list", json{{"connection", connection}});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->kind, Answer::Kind::Json) << error_of(listed);
    ASSERT_EQ(listed->value.size(), 1u) << listed->value.dump();
    EXPECT_EQ(listed->value[0]["path"], "notes/a b.txt");
    EXPECT_EQ(listed->value[0]["size"], 5);
    EXPECT_TRUE(listed->value[0]["modified"].is_number_unsigned());

    auto read = call("sftp_read", json{{"connection", connection}, {"path", "notes/a b.txt"}});
    ASSERT_TRUE(read);
    ASSERT_EQ(read->kind, Answer::Kind::Raw) << error_of(read);
    EXPECT_EQ(std::string(read->bytes.begin(), read->bytes.end()), "hello");

    auto removed = call("sftp_remove", json{{"connection", connection}, {"path", "notes"}});
    ASSERT_TRUE(removed);
    ASSERT_EQ(removed->kind, Answer::Kind::Json) << error_of(removed);
    EXPECT_FALSE(std::filesystem::exists(server.root() + "/notes"));
}

}  // namespace
}  // namespace ombrix::storage_sftp
