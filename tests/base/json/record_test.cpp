/*
 * Exercises the mapping between JSON and C++ structs: read takes JSON text, from_value takes a
 * parsed value, and write turns structs, values and lists of enumerators back into text. A struct
 * opts in with json_name, which fault texts quote, and json_fields, a tuple of keys paired with
 * member pointers. The order of that tuple matters: it gives the positions in array form, the
 * order in which write emits keys and the list in an unknown-field fault. Both readers return
 * either the value or a fault text; read adds the line and column, from_value has no position to
 * give.
 */
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/record.hpp"

namespace ombrix::json {
namespace {

// The shapes below mirror the records that the agent protocol and the storage commands read.
struct Request {
    std::string jsonrpc;
    // Must be present but may be null: leaving the key out is a missing-field fault, while an
    // explicit null is stored as a null Value.
    Value id;
    std::string method;
    Value params;
    static constexpr std::string_view json_name = "Request";
    static constexpr auto json_fields() {
        // Only params has Missing::Default, so it may be left out and then stays a null Value. In
        // array form values are matched to fields by position alone, and this last one may be
        // dropped there too.
        return std::tuple{field("jsonrpc", &Request::jsonrpc), field("id", &Request::id),
                          field("method", &Request::method), field("params", &Request::params, Missing::Default)};
    }
};

struct CallParams {
    std::string name;
    Value args;
    static constexpr std::string_view json_name = "CallParams";
    static constexpr auto json_fields() {
        // Neither field has a default, so args must appear even when there is nothing to pass; an
        // explicit null is enough.
        return std::tuple{field("name", &CallParams::name), field("args", &CallParams::args)};
    }
};

struct RpcError {
    std::int64_t code = 0;
    std::string message;
    static constexpr std::string_view json_name = "RpcError";
    static constexpr auto json_fields() {
        return std::tuple{field("code", &RpcError::code), field("message", &RpcError::message)};
    }
};

struct Response {
    std::string jsonrpc;
    Value id;
    // Reading a null gives an empty optional, not an optional that holds a null Value.
    std::optional<Value> result;
    std::optional<RpcError> error;
    static constexpr std::string_view json_name = "Response";
    static constexpr auto json_fields() {
        // Absent::Skip acts on writing: an empty optional drops its key altogether, while a result
        // that holds a null Value is still written as null.
        return std::tuple{field("jsonrpc", &Response::jsonrpc), field("id", &Response::id),
                          field("result", &Response::result, Absent::Skip),
                          field("error", &Response::error, Absent::Skip)};
    }
};

struct Connection {
    std::string host;
    // The type sets the accepted range: 0 and 65535 are read, while -1 and 65536 are faults that
    // name u16.
    std::uint16_t port = 0;
    std::string username;
    // A null password and an absent privateKey both end up as empty optionals, without
    // Missing::Default on the field.
    std::optional<std::string> password;
    std::optional<std::string> privateKey;
    std::string root;
    // Fault texts use this name, not the C++ one, as in "expected struct StorageConnection with 6
    // elements".
    static constexpr std::string_view json_name = "StorageConnection";
    static constexpr auto json_fields() {
        return std::tuple{field("host", &Connection::host),         field("port", &Connection::port),
                          field("username", &Connection::username), field("password", &Connection::password),
                          field("privateKey", &Connection::privateKey), field("root", &Connection::root)};
    }
};

struct Strict {
    bool on = false;
    std::vector<std::string> tags;
    std::map<std::string, double> weights;
    std::filesystem::path path;
    static constexpr std::string_view json_name = "Strict";
    // Without this flag an unknown key is skipped, as Request does with "other"; with it the key
    // is a fault that lists the known ones.
    static constexpr bool json_deny_unknown = true;
    static constexpr auto json_fields() {
        return std::tuple{field("on", &Strict::on, Missing::Default), field("tags", &Strict::tags, Missing::Default),
                          field("weights", &Strict::weights, Missing::Default),
                          field("path", &Strict::path, Missing::Default)};
    }
};

struct Release {
    std::string version;
    std::optional<std::string> notes;
    static constexpr std::string_view json_name = "Release";
    static constexpr auto json_fields() {
        // Either key fills the same field, so faults call it version whichever key was used.
        return std::tuple{field("version", &Release::version).or_key("name"), field("notes", &Release::notes)};
    }
};

enum class Channel { Stable, Nightly, Dev };
// The parameter only selects the overload by its enum type; its value is not used. An
// unknown-variant fault lists the tags in the order of these pairs, and writing uses the same
// tags.
constexpr auto json_variants(Channel) {
    return std::array{std::pair{std::string_view("stable"), Channel::Stable},
                      std::pair{std::string_view("nightly"), Channel::Nightly},
                      std::pair{std::string_view("dev"), Channel::Dev}};
}

TEST(JsonRecordText, ReadsARequestInObjectOrArrayForm) {
    auto request = read<Request>(
        " {\"params\":{\"name\":\"x\",\"args\":null},\"id\":{\"b\":1,\"a\":2},\"jsonrpc\":\"1.0\",\"other\":[1,{}],"
        "\"method\":\"call\"}\r");
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->jsonrpc, "1.0");
    EXPECT_EQ(request->method, "call");
    // A Value writes its object keys sorted, so b, a in the input comes back as a, b.
    EXPECT_EQ(write(request->id), "{\"a\":2,\"b\":1}");
    EXPECT_EQ(request->params["name"], "x");

    // Three elements are enough for four fields because the one left out, params, has a default.
    auto short_form = read<Request>("[\"2.0\",null,\"info\"]");
    ASSERT_TRUE(short_form.has_value()) << short_form.error();
    EXPECT_TRUE(short_form->id.is_null());
    EXPECT_TRUE(short_form->params.is_null());
}

TEST(JsonRecordText, GivesRecordFaultsWithPositions) {
    // A column is that of the last character read or of the one that offends. For the repeated id,
    // 24 characters run up to the comma before it and the key with its quotes takes columns 25 to
    // 28, so the fault is at 28. A wrong scalar is reported at its end (the 5 in column 12), a
    // wrong sequence just before its bracket (column 11). The empty text gives column 0, as
    // nothing was read.
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"info\"}", "missing field `id` at line 1 column 33"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"id\":2,\"method\":\"info\"}", "duplicate field `id` at line 1 column 28"},
        {"{\"jsonrpc\":5,\"id\":1,\"method\":\"info\"}", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {"{\"jsonrpc\":[],\"id\":1,\"method\":\"info\"}", "invalid type: sequence, expected a string at line 1 column 11"},
        {"null", "invalid type: null, expected struct Request at line 1 column 4"},
        {"\"x\"", "invalid type: string \"x\", expected struct Request at line 1 column 3"},
        {"[\"2.0\",1]", "invalid length 2, expected struct Request with 4 elements at line 1 column 9"},
        {"[\"2.0\",1,\"info\",null,5]", "trailing characters at line 1 column 22"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"info\"} x", "trailing characters at line 1 column 42"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\",\"params\":" + std::string(127, '['),
         "recursion limit exceeded at line 1 column 173"},
        {"{\"jsonrpc\":\"2.0\" \"id\":1}", "expected `,` or `}` at line 1 column 18"},
    };
    for (const auto& [text, fault] : cases) {
        SCOPED_TRACE(text);
        auto request = read<Request>(text);
        ASSERT_FALSE(request.has_value());
        EXPECT_EQ(request.error(), fault);
    }
}

TEST(JsonRecordText, AcceptsARequestNested127LevelsDeep) {
    // The object is one level and the 126 arrays bring it to 127. The fault case above has 127
    // brackets, which makes 128 levels; 46 characters precede them, so the refused bracket is in
    // column 173.
    std::string text = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\",\"params\":" + std::string(126, '[') +
                       std::string(126, ']') + "}";
    auto request = read<Request>(text);
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_TRUE(request->params.is_array());
}

TEST(JsonRecordText, ChecksIntegerRangesAndNullableMembers) {
    // The first number is one above the largest signed 64-bit value, so it is an integer with an
    // invalid value. 1.0 has an invalid type instead: a number written with a fraction is not
    // taken as an integer, even when it is whole.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"code\":9223372036854775808,\"message\":\"m\"}",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
        {"{\"code\":1.0,\"message\":\"m\"}", "invalid type: floating point `1.0`, expected i64 at line 1 column 11"},
        {"{\"code\":\"1\",\"message\":\"m\"}", "invalid type: string \"1\", expected i64 at line 1 column 11"},
        {"{\"code\":1}", "missing field `message` at line 1 column 10"},
    };
    for (const auto& [text, fault] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read<RpcError>(text).error(), fault);
    }
    auto response = read<Response>("{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":null,\"error\":{\"code\":-32601,\"message\":\"m\"}}");
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_FALSE(response->result.has_value());
    ASSERT_TRUE(response->error.has_value());
    EXPECT_EQ(response->error->code, -32601);
    // The duplicate is caught at the closing quote of its key, before the second value is read.
    EXPECT_EQ(read<Response>("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1,\"result\":2}").error(),
              "duplicate field `result` at line 1 column 43");
}

TEST(JsonRecordValue, GivesFaultsWithoutPosition) {
    // Too few elements give a fault with the struct and its field count, too many a text of their
    // own. The text reader reports the same surplus as trailing characters.
    const std::pair<nlohmann::json, std::string> cases[] = {
        {nullptr, "invalid type: null, expected struct CallParams"},
        {5, "invalid type: integer `5`, expected struct CallParams"},
        {{{"args", nullptr}}, "missing field `name`"},
        {{{"name", 5}, {"args", 1}}, "invalid type: integer `5`, expected a string"},
        {nlohmann::json::array({"x"}), "invalid length 1, expected struct CallParams with 2 elements"},
        {nlohmann::json::array({"x", 1, 2}), "invalid length 3, expected fewer elements in array"},
    };
    for (const auto& [value, fault] : cases) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(from_value<CallParams>(value).error(), fault);
    }
    auto params = from_value<CallParams>({{"name", "x"}, {"args", nullptr}, {"extra", {1}}});
    ASSERT_TRUE(params.has_value()) << params.error();
    EXPECT_EQ(params->name, "x");
    EXPECT_TRUE(params->args.is_null());
    EXPECT_EQ(from_value<std::string>(5).error(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(from_value<std::filesystem::path>(true).error(), "invalid type: boolean `true`, expected path string");
}

TEST(JsonRecordValue, ReadsAStorageConnectionByItsRules) {
    // This record sits at the edge of what is allowed: the highest port, empty texts, a null
    // password, no privateKey and an unknown kind. The cases below start from it and change one
    // member, so each fault has a single cause.
    nlohmann::json good = {{"host", "h"}, {"port", 65535}, {"username", ""}, {"password", nullptr},
                           {"root", ""},  {"kind", "sftp"}};
    auto connection = from_value<Connection>(good);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    EXPECT_EQ(connection->port, 65535);
    EXPECT_FALSE(connection->password.has_value());
    EXPECT_FALSE(connection->privateKey.has_value());

    // Integers out of range are value faults, the rest are type faults. 22.0 is refused although
    // it is whole, and the text "22" is not converted.
    const std::pair<nlohmann::json, std::string> ports[] = {
        {65536, "invalid value: integer `65536`, expected u16"},
        {-1, "invalid value: integer `-1`, expected u16"},
        {22.5, "invalid type: floating point `22.5`, expected u16"},
        {22.0, "invalid type: floating point `22.0`, expected u16"},
        {"22", "invalid type: string \"22\", expected u16"},
        {nullptr, "invalid type: null, expected u16"},
    };
    for (const auto& [port, fault] : ports) {
        SCOPED_TRACE(port.dump());
        // A fresh copy for each port keeps good unchanged for the cases that follow.
        nlohmann::json bad = good;
        bad["port"] = port;
        EXPECT_EQ(from_value<Connection>(bad).error(), fault);
    }
    nlohmann::json no_root = good;
    no_root.erase("root");
    EXPECT_EQ(from_value<Connection>(no_root).error(), "missing field `root`");
    EXPECT_EQ(from_value<Connection>(nlohmann::json::array({"h", 22, "u", nullptr, nullptr})).error(),
              "invalid length 5, expected struct StorageConnection with 6 elements");
    EXPECT_EQ(from_value<Connection>(nlohmann::json::array({"h", 22, "u", nullptr, nullptr, "", 1})).error(),
              "invalid length 7, expected fewer elements in array");
    // Port 0 is accepted, as only the range of the type is checked.
    auto from_array = from_value<Connection>(nlohmann::json::array({"h", 0, "u", "p", nullptr, "/srv"}));
    ASSERT_TRUE(from_array.has_value()) << from_array.error();
    EXPECT_EQ(from_array->password, "p");
    EXPECT_EQ(from_array->root, "/srv");
}

TEST(JsonRecordValue, ReadsEnumerationsByTag) {
    // A variant is its tag as a string, or a map with that tag as its single key and null as the
    // value. Tags are matched with their case, so "Stable" below is unknown.
    EXPECT_EQ(from_value<Channel>("nightly").value(), Channel::Nightly);
    EXPECT_EQ(from_value<Channel>({{"dev", nullptr}}).value(), Channel::Dev);
    const std::pair<nlohmann::json, std::string> cases[] = {
        {"Stable", "unknown variant `Stable`, expected one of `stable`, `nightly`, `dev`"},
        {{{"stable", 1}}, "invalid type: integer `1`, expected unit"},
        {nlohmann::json::object(), "invalid value: map, expected map with a single key"},
        {{{"stable", nullptr}, {"dev", nullptr}}, "invalid value: map, expected map with a single key"},
        {5, "invalid type: integer `5`, expected string or map"},
    };
    for (const auto& [value, fault] : cases) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(from_value<Channel>(value).error(), fault);
    }
    EXPECT_EQ(read<Channel>("\"beta\"").error(),
              "unknown variant `beta`, expected one of `stable`, `nightly`, `dev` at line 1 column 6");
    EXPECT_EQ(read<Channel>("{\"dev\":null}").value(), Channel::Dev);
    // For a number the text reader gives the parser's general fault, not the invalid type text
    // that from_value gives for the same 5.
    EXPECT_EQ(read<Channel>("5").error(), "expected value at line 1 column 1");
}

TEST(JsonRecord, ReadsListsMapsAndDeniesUnknownFieldsWhereAsked) {
    // A repeated key inside a map member is no fault, unlike a repeated field: the later value
    // wins, so x ends as 2.5.
    auto strict = read<Strict>("{\"tags\":[\"a\",\"b\"],\"weights\":{\"x\":1,\"x\":2.5},\"path\":\"/tmp/a b\"}");
    ASSERT_TRUE(strict.has_value()) << strict.error();
    EXPECT_EQ(strict->tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(strict->weights.at("x"), 2.5);
    EXPECT_EQ(strict->path, std::filesystem::path("/tmp/a b"));
    EXPECT_FALSE(strict->on);

    EXPECT_EQ(read<Strict>("{\"on\":true,\"zz\":1}").error(),
              "unknown field `zz`, expected one of `on`, `tags`, `weights`, `path` at line 1 column 15");
    // The braces make tags an object here and weights an array on the next line, so each member
    // gets the other's container kind.
    EXPECT_EQ(from_value<Strict>({{"tags", {{"a", 1}}}}).error(), "invalid type: map, expected a sequence");
    EXPECT_EQ(from_value<Strict>({{"weights", {1}}}).error(), "invalid type: sequence, expected a map");
    EXPECT_EQ(from_value<Strict>({{"on", "yes"}}).error(), "invalid type: string \"yes\", expected a boolean");
}

TEST(JsonRecord, ReadsAFieldUnderItsSecondKeyButNotUnderBoth) {
    EXPECT_EQ(from_value<Release>({{"name", "v1.0.0"}}).value().version, "v1.0.0");
    EXPECT_EQ(from_value<Release>({{"version", "1.0.0"}, {"name", "1.0.0"}}).error(), "duplicate field `version`");
    // A null notes is accepted, but version has no default, and its fault names only the first
    // key.
    EXPECT_EQ(from_value<Release>({{"notes", nullptr}}).error(), "missing field `version`");
    // The clash shows when the second of the two keys is read, here version, which ends in column
    // 21.
    EXPECT_EQ(read<Release>("{\"name\":\"1\",\"version\":\"2\"}").error(),
              "duplicate field `version` at line 1 column 21");
}

TEST(JsonRecordWrite, WritesFieldsInDeclaredOrder) {
    Request info{"2.0", 1, "info", nullptr};
    EXPECT_EQ(write(info), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"info\",\"params\":null}");

    // Fields of a struct keep their declared order, but keys inside a Value are sorted: params is
    // built with name first and written with args first.
    Request call{"2.0", 1, "call", {{"name", "timeline_update"}, {"args", {{"time", 12.5}}}}};
    EXPECT_EQ(write(call),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"call\",\"params\":{\"args\":{\"time\":12.5},"
              "\"name\":\"timeline_update\"}}");

    Response failed{"2.0", nullptr, std::nullopt, RpcError{-32700, "expected value at line 1 column 1"}};
    EXPECT_EQ(write(failed),
              "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"expected value at line 1 column 1\"}}");
    // The optional holds a null Value here, so the key is written; in failed above the optional is
    // empty and the key is gone.
    Response empty_result{"2.0", "a", Value(nullptr), std::nullopt};
    EXPECT_EQ(write(empty_result), "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":null}");

    Connection connection{"h", 22, "u", std::nullopt, "k\n", "/"};
    // The newline in privateKey has to be escaped on writing and restored on reading for the two
    // to match.
    auto back = read<Connection>(write(connection));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->privateKey, "k\n");
    EXPECT_EQ(write(std::vector<Channel>{Channel::Dev, Channel::Stable}), "[\"dev\",\"stable\"]");
}

}  // namespace
}  // namespace ombrix::json
