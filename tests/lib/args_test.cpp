/*
 * Checks the functions that read one named argument from a command's payload. Each takes the
 * command's name with a pointer to the JSON payload, then the key, and gives back a value or an
 * error text that names all of them. A null pointer stands for a call that came with raw bytes.
 * The tests go from payloads without the key, through values of the wrong kind, to values that
 * must be accepted, and they compare whole texts, so a change of wording fails here.
 */
#include "src/common/args.hpp"

#include <gtest/gtest.h>

namespace ombrix::common {
namespace {

using nlohmann::json;

TEST(ArgumentReading, RefusesRawBytesAndMissingKeysWithTheSharedTexts) {
    // Raw bytes get a text of their own, distinct from that of a JSON payload lacking the key.
    EXPECT_EQ(text_arg({"read_file", nullptr}, "path").error(),
              "invalid args `path` for command `read_file`: command read_file expected a value for key path but "
              "the IPC call used a bytes payload");
    json empty = json::object();
    EXPECT_EQ(text_arg({"read_file", &empty}, "path").error(),
              "invalid args `path` for command `read_file`: command read_file missing required key path");
    json array = json::array({"/a"});
    // An array has no keys, so it counts as missing the argument even though it holds a fitting
    // string.
    EXPECT_EQ(text_arg({"read_file", &array}, "path").error(),
              "invalid args `path` for command `read_file`: command read_file missing required key path");
    // The optional reader takes the same array as an absent value, not as an error.
    EXPECT_EQ(optional_text_arg({"set_crash_report_identity", &array}, "userId").value(), std::nullopt);
    EXPECT_EQ(read_path_arg({"read_log", nullptr}, "path").error(),
              "invalid args `path` for command `read_log`: command read_log expected a value for key path but "
              "the IPC call used a bytes payload");
    EXPECT_EQ(read_path_arg({"read_log", &array}, "path").error(),
              "invalid args `path` for command `read_log`: command read_log missing required key path");
}

TEST(ArgumentReading, NamesTheMismatchInTheCause) {
    struct Case {
        const char* payload;
        // A plain function pointer is enough because the lambdas below capture nothing; each one
        // fixes the command and key its rows expect.
        std::string (*read)(const json&);
        const char* error;
    };
    auto text = [](const json& p) { return text_arg({"write_robot_config", &p}, "file").error(); };
    auto path = [](const json& p) { return read_path_arg({"read_file", &p}, "path").error(); };
    auto flag = [](const json& p) { return bool_arg({"set_window_has_source", &p}, "hasSource").error(); };
    // A negative integer is an "invalid value", being the right kind but out of range. A floating
    // point number is an "invalid type" even when whole, so 2.0 is refused just as 1.5 is.
    auto offset = [](const json& p) { return u64_arg({"read_file_range", &p}, "offset").error(); };
    // Optional covers only absence and null; a value of another kind is still an error.
    auto user = [](const json& p) { return optional_text_arg({"set_crash_report_identity", &p}, "userId").error(); };
    const Case cases[] = {
        {R"({"file":5})", text, "invalid args `file` for command `write_robot_config`: invalid type: integer `5`, expected a string"},
        {R"({"file":null})", text, "invalid args `file` for command `write_robot_config`: invalid type: null, expected a string"},
        {R"({"path":5})", path, "invalid args `path` for command `read_file`: invalid type: integer `5`, expected path string"},
        {R"({"path":null})", path, "invalid args `path` for command `read_file`: invalid type: null, expected path string"},
        {R"({"path":true})", path,
         "invalid args `path` for command `read_file`: invalid type: boolean `true`, expected path string"},
        {R"({"path":["/a"]})", path, "invalid args `path` for command `read_file`: invalid type: sequence, expected path string"},
        {R"({"path":{}})", path, "invalid args `path` for command `read_file`: invalid type: map, expected path string"},
        {R"({"hasSource":"yes"})", flag,
         "invalid args `hasSource` for command `set_window_has_source`: invalid type: string \"yes\", expected a boolean"},
        {R"({"offset":-1})", offset,
         "invalid args `offset` for command `read_file_range`: invalid value: integer `-1`, expected u64"},
        {R"({"offset":1.5})", offset,
         "invalid args `offset` for command `read_file_range`: invalid type: floating point `1.5`, expected u64"},
        {R"({"offset":2.0})", offset,
         "invalid args `offset` for command `read_file_range`: invalid type: floating point `2.0`, expected u64"},
        {R"({"offset":[1]})", offset,
         "invalid args `offset` for command `read_file_range`: invalid type: sequence, expected u64"},
        {R"({"userId":{}})", user,
         "invalid args `userId` for command `set_crash_report_identity`: invalid type: map, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // The parsed payload is a temporary that lives until this whole expression ends, so the
        // address the reader takes of it stays valid.
        EXPECT_EQ(c.read(json::parse(c.payload)), c.error);
    }
}

TEST(ArgumentReading, ReadsValuesOfTheRightKind) {
    // The offset is 2^64 - 1, the largest u64. It does not fit a signed 64-bit integer, so a
    // reader that went through one would fail here.
    json payload = json::parse(R"({"path":"/a","hasSource":true,"offset":18446744073709551615,"userId":null,"x":1})");
    EXPECT_EQ(text_arg({"c", &payload}, "path").value(), "/a");
    json unusual{{"path", "./a//b/../c\\d "}};
    EXPECT_EQ(read_path_arg({"c", &unusual}, "path").value(), "./a//b/../c\\d ");  // as written, not normalised
    EXPECT_EQ(bool_arg({"c", &payload}, "hasSource").value(), true);
    EXPECT_EQ(u64_arg({"c", &payload}, "offset").value(), 18446744073709551615u);
    EXPECT_EQ(optional_text_arg({"c", &payload}, "userId").value(), std::nullopt);
    // An explicit null (userId) and a key that is not there (teamId) both read as no value.
    EXPECT_EQ(optional_text_arg({"c", &payload}, "teamId").value(), std::nullopt);
    // Values built in code rather than parsed hold small numbers as signed integers.
    json built{{"offset", 7}};
    EXPECT_EQ(u64_arg({"c", &built}, "offset").value(), 7u);
}

}  // namespace
}  // namespace ombrix::common
