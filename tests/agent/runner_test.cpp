// Agent subcommands through the built executable against fake windows in a private folder.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/folders/folders.hpp"
#include "support.hpp"

namespace ombrix::agent {
namespace {

using nlohmann::json;
using test::FakeWindow;
using test::run_ombrix;
using test::TempFolder;

// Gives each test a fresh private folder that the fake windows and the executable share, so a
// Divude window already open on the machine isn't found in their place.
class AgentCommand : public ::testing::Test {
protected:
    test::Run ombrix(const std::vector<std::string>& args, const std::string& input = "") {
        return run_ombrix(args, {{"OMBRIX_RUNTIME_DIR", m_folder.path()}}, input);
    }
    std::string file(const std::string& name, const std::string& bytes) {
        std::string path = m_folder.path() + "/" + name;
        // The bytes are written with their full length and without newline translation, so zero
        // bytes and broken UTF-8 reach the program as given.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    TempFolder m_folder;
};

TEST_F(AgentCommand, WindowListPrintsSummaryAndLinesOrJson) {
    FakeWindow a(m_folder.path(), "1a2b3c4d", json::parse(R"({"focused":true,"lastFocusedAt":1700000000000,
        "dashboard":{"id":"d1","name":"Main"},"source":"Q12.wpilog"})"));
    // Unlike the first window, this one is given no focused value here, and both outputs must
    // still show it as false.
    FakeWindow b(m_folder.path(), "5e6f7a8b", json::parse(R"({"lastFocusedAt":null,"dashboard":null,"source":null})"));
    auto text = ombrix({"window", "list"});
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.out,
              "2 Divude windows are open.\nwindows:\n  - dashboard:\n      id: d1\n      name: Main\n    focused: true\n"
              "    id: 1a2b3c4d\n    lastFocusedAt: 1700000000000\n    source: Q12.wpilog\n  - dashboard: null\n"
              "    focused: false\n    id: 5e6f7a8b\n    lastFocusedAt: null\n    source: null\n");

    auto pretty = ombrix({"window", "list", "--json-output"});
    EXPECT_EQ(pretty.code, 0);
    // The expected text is parsed and dumped again, which sorts the keys and indents by two
    // spaces. The summary line of the text form must be missing, or the output wouldn't be JSON.
    EXPECT_EQ(pretty.out, json::parse(text.out.substr(0, 0) + R"({"windows":[{"dashboard":{"id":"d1","name":"Main"},
        "focused":true,"id":"1a2b3c4d","lastFocusedAt":1700000000000,"source":"Q12.wpilog"},
        {"dashboard":null,"focused":false,"id":"5e6f7a8b","lastFocusedAt":null,"source":null}]})").dump(2) + "\n");
    // Checks the layout against literal text too, so that the check doesn't rest on dump alone.
    EXPECT_TRUE(pretty.out.starts_with("{\n  \"windows\": [\n    {\n      \"dashboard\": {\n"));
}

// What a window reports comes from the logs and links it shows: its text form escapes control
// characters, so none of them reaches the terminal; the JSON form keeps the text as it is.
TEST_F(AgentCommand, WindowListEscapesControlCharactersInItsTextForm) {
    // The string is split before "2J" because a hex escape takes in every hex digit that follows,
    // and the 2 would join \x9b. The bytes c2 9b are U+009B, a control character that terminals
    // may read like escape and a bracket.
    const std::string source = "\x1b[31mRED\x1b[0m\nline2\r\t\x7f\xc2\x9b" "2J";
    FakeWindow window(m_folder.path(), "1a2b3c4d", json{{"focused", true}, {"source", source}});
    auto text = ombrix({"window", "list"});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("    source: \\x1b[31mRED\\x1b[0m\\nline2\\r\\t\\x7f\\u{9b}2J\n"), std::string::npos) << text.out;
    // Newlines between lines are allowed here; one leaking from the source would already break the
    // match above. The cast matters where char is signed, since bytes from 0x80 up would be
    // negative and count as below 0x20.
    for (char c : text.out.substr(0, text.out.size() - 1)) {
        if (c == '\n') continue;
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << "control character " << int(c) << " in " << text.out;
    }
    // The loop can't catch this one, as both of its bytes lie above 0x7f.
    EXPECT_EQ(text.out.find("\xc2\x9b"), std::string::npos);
    auto pretty = ombrix({"window", "list", "--json-output"});
    // Parsing the output must give back the very same bytes.
    EXPECT_EQ(json::parse(pretty.out)["windows"][0]["source"], source);
}

// Input without end is cut off with a message, not read until memory runs out.
TEST_F(AgentCommand, JsonInputWithoutEndIsRefusedPastItsLimit) {
    // /dev/zero has no end, so the run finishes only because reading stops at the limit.
    auto run = ombrix({"dashboard", "create", "--json", "@/dev/zero"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Couldn't read /dev/zero: the input is larger than 64 MiB\n");
}

TEST_F(AgentCommand, WindowListWithNoWindowStartsNothing) {
    // No fake window is set up, and an empty list is a normal answer with code 0, not an error.
    auto run = ombrix({"window", "list"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "0 Divude windows are open.\nwindows: []\n");
}

TEST_F(AgentCommand, NamedWindowIsUsedOrReportedMissing) {
    // A focused window is there as a rival, to show that --window decides before focus does.
    FakeWindow focused(m_folder.path(), "aaaaaaaa", json{{"focused", true}});
    FakeWindow named(m_folder.path(), "bbbbbbbb");
    auto run = ombrix({"dashboard", "get", "--dashboard-id", "d1", "--window", "bbbbbbbb"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "done\nargs:\n  dashboardId: d1\n");
    EXPECT_EQ(named.calls(), std::vector<json>{json::parse(R"({"name":"dashboard_get","args":{"dashboardId":"d1"}})")});
    EXPECT_TRUE(focused.calls().empty());

    // An unknown ID is an error; the command must not fall back on the focused window.
    auto missing = ombrix({"dashboard", "list", "--window", "cccccccc"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "There's no window with the ID cccccccc, use window_list to find open windows\n");
}

TEST_F(AgentCommand, FlagsReplaceWhatJsonGave) {
    FakeWindow window(m_folder.path(), "aaaaaaaa", json{{"focused", true}});
    // The arguments go in with the input text, and sent is what the window must receive. A flag
    // replaces the JSON value of its name even when it stands before --json: the flag 3 wins over
    // null and 1. A repeated list flag gathers its values, so "a", "b" and "c" replace the whole
    // list ["x"]. Keys without a flag pass through. NaN and -inf arrive as null, since JSON has no
    // such numbers, and a bare --focus means true.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string sent;
    } cases[] = {
        {{"window", "update", "--json", R"({"focus":true,"dashboardId":"d"})", "--focus", "false"}, "",
         R"({"dashboardId":"d","focus":false})"},
        {{"window", "update", "--focus"}, "", R"({"focus":true})"},
        {{"dashboard", "combine", "--dashboard-ids", "a", "b", "--dashboard-ids", "c", "--json",
          R"({"dashboardIds":["x"],"other":1})"}, "", R"({"dashboardIds":["a","b","c"],"other":1})"},
        {{"file", "update", "--file-id", "f", "--offset", "NaN"}, "", R"({"fileId":"f","offset":null})"},
        {{"file", "update", "--file-id", "f", "--offset", "-inf"}, "", R"({"fileId":"f","offset":null})"},
        {{"file", "update", "--file-id", "f", "--offset", "-3.42"}, "", R"({"fileId":"f","offset":-3.42})"},
        {{"binding", "update", "--color", "3", "--json", R"({"color":null,"color":1,"unknown":[1]})"}, "",
         R"({"color":3,"unknown":[1]})"},
        {{"team", "update", "--json", "-"}, " {\"defaultTeamNumber\": null}\n", R"({"defaultTeamNumber":null})"},
        {{"robot", "update", "--shared", "false"}, "", R"({"shared":false})"},
        {{"run", "list", "--limit=-5"}, "", R"({"limit":-5})"},
    };
    size_t count = 0;
    for (const auto& [args, input, sent] : cases) {
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
        auto run = ombrix(args, input);
        EXPECT_EQ(run.code, 0) << run.err;
        auto calls = window.calls();
        // One window serves all the cases and its calls add up, so the size must grow by exactly
        // one each time. The assertion also guards the use of back() below.
        ASSERT_EQ(calls.size(), ++count);
        // Compared as parsed values, so the order of the keys doesn't matter.
        EXPECT_EQ(calls.back()["args"], json::parse(sent));
    }
}

TEST_F(AgentCommand, InputFaultsFailBeforeAnyWindowIsContacted) {
    FakeWindow window(m_folder.path(), "aaaaaaaa", json{{"focused", true}});
    std::string bom = file("bom.json", "\xEF\xBB\xBF{}");
    // The length is given because the constructor would otherwise stop at the first zero byte and
    // keep three of the six bytes.
    std::string utf16 = file("utf16.json", std::string("\xFF\xFE{\0}\0", 6));
    // Each case is added to "dashboard create". The column in a message counts the characters read
    // before the end: 0 for empty text, 2 for a space and a tab. A lone "@" names a file with an
    // empty path, which is why nothing stands between "read" and the colon.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string err;
    } cases[] = {
        {{"--json", "[1]"}, "", "--json must be a JSON object\n"},
        {{"--json", "null"}, "", "--json must be a JSON object\n"},
        {{"--json", "\"text\""}, "", "--json must be a JSON object\n"},
        {{"--json", ""}, "", "--json isn't valid JSON: EOF while parsing a value at line 1 column 0\n"},
        {{"--json", " \t"}, "", "--json isn't valid JSON: EOF while parsing a value at line 1 column 2\n"},
        {{"--json", "-"}, "", "--json isn't valid JSON: EOF while parsing a value at line 1 column 0\n"},
        {{"--json", "-"}, "\xff", "Couldn't read standard input: stream did not contain valid UTF-8\n"},
        {{"--json", "@"}, "", "Couldn't read : No such file or directory (os error 2)\n"},
        {{"--json", "@" + utf16}, "", "Couldn't read " + utf16 + ": stream did not contain valid UTF-8\n"},
    };
    for (const auto& [args, input, err] : cases) {
        std::vector<std::string> full{"dashboard", "create"};
        full.insert(full.end(), args.begin(), args.end());
        // The last argument is the JSON source, the part that differs between cases.
        SCOPED_TRACE(args.back());
        auto run = ombrix(full, input);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, err);
    }
    // Text after a complete object is refused, and so is a byte order mark, though it is valid
    // UTF-8. Only the start of the message is checked here.
    for (const std::string& value : std::vector<std::string>{R"({"a":1} x)", "@" + bom}) {
        auto run = ombrix({"dashboard", "create", "--json", value});
        EXPECT_EQ(run.code, 1);
        EXPECT_TRUE(run.err.starts_with("--json isn't valid JSON: ")) << run.err;
    }
    // "@-" names a file called "-" in the working folder (there is none), not standard input.
    auto at_dash = ombrix({"dashboard", "create", "--json", "@-"}, "{}");
    EXPECT_EQ(at_dash.err, "Couldn't read -: No such file or directory (os error 2)\n");

    // A value the parser refuses is a usage error: exit 2, nothing sent.
    auto refused = ombrix({"run", "list", "--limit", "x"});
    EXPECT_EQ(refused.code, 2);
    // The window has been open since the start of the test, so this covers all the runs above as
    // well.
    EXPECT_TRUE(window.calls().empty());
}

TEST_F(AgentCommand, WindowOfAnotherApiVersionIsRefused) {
    // The other tests that set a version use 2, so 1 stands for a window from before an update.
    FakeWindow older(m_folder.path(), "aaaaaaaa", json{{"focused", true}, {"apiVersion", 1}});
    auto run = ombrix({"dashboard", "list"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "Window aaaaaaaa runs an older version of Divude, restart Divude to update it\n");
    // The version has to be checked before the call is sent, or an older window might act on
    // arguments it reads differently.
    EXPECT_TRUE(older.calls().empty());
}

TEST_F(AgentCommand, WindowThatClosesBeforeTheCallIsReported) {
    // The window answers the info request, so it is found and chosen, and then gives no reply to
    // the call itself. This reaches the failure between choosing a window and getting its answer.
    FakeWindow closing(m_folder.path(), "aaaaaaaa", [](const json& request) -> std::optional<std::string> {
        if (request["method"] == "info")
            return FakeWindow::result_line(json{{"id", "aaaaaaaa"}, {"apiVersion", 2}, {"focused", true}});
        return std::nullopt;
    });
    auto run = ombrix({"dashboard", "list"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Couldn't reach window aaaaaaaa: the window closed\n");
}

TEST_F(AgentCommand, RepliesWithoutResultPrintOnlyTheSummary) {
    // The call succeeds with an empty summary and a null result, the least a window can reply.
    FakeWindow window(m_folder.path(), "aaaaaaaa", [](const json& request) -> std::optional<std::string> {
        if (request["method"] == "info")
            return FakeWindow::result_line(json{{"id", "aaaaaaaa"}, {"apiVersion", 2}, {"focused", true}});
        return FakeWindow::result_line(json{{"summary", ""}, {"result", nullptr}});
    });
    auto text = ombrix({"invite", "delete"});
    EXPECT_EQ(text.code, 0);
    // The newline that ends the summary is still printed, but no line for the null result.
    EXPECT_EQ(text.out, "\n");
    auto json_output = ombrix({"invite", "delete", "--json-output"});
    EXPECT_EQ(json_output.code, 0);
    // With --json-output a null result prints nothing at all, not even the word null, so a script
    // has to accept empty output with code 0.
    EXPECT_EQ(json_output.out, "");
    EXPECT_EQ(json_output.err, "");
}

}  // namespace
}  // namespace ombrix::agent

namespace ombrix::agent {
namespace {

TEST(AgentCommandFolder, AFolderOpenToOthersIsNotSearched) {
    test::TempFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    // Mode 0755 lets other users list and enter the folder. The command must fail instead of
    // reporting zero windows, which would hide the reason.
    auto run = test::run_ombrix({"window", "list"}, {{"OMBRIX_RUNTIME_DIR", folder.path()}});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Couldn't find Divude windows: ")) << run.err;
}

// The console side looks for windows in the session's folder (XDG_RUNTIME_DIR, private to the user),
// and still finds them there when started without the variable, as an agent client's stripped
// environment starts it.
TEST(AgentCommandFolder, WindowsInTheSessionFolderAreFoundWithAndWithoutTheVariable) {
    // The test's own folder stands in for the session's folder, and OMBRIX_RUNTIME_DIR isn't
    // passed, so the usual lookup is what runs.
    test::TempFolder session;
    FakeWindow window(session.path(), "1a2b3c4d", json{{"focused", true}});
    auto with = test::run_ombrix({"window", "list"}, {{"XDG_RUNTIME_DIR", session.path()}});
    EXPECT_EQ(with.code, 0) << with.err;
    EXPECT_TRUE(with.out.starts_with("1 Divude window is open.\n")) << with.out << with.err;
    // The same window must turn up with the variable emptied, so this run has to learn of the
    // folder in another way.
    auto without = test::run_ombrix({"window", "list"}, {{"XDG_RUNTIME_DIR", ""}});
    EXPECT_EQ(without.code, 0) << without.err;
    EXPECT_TRUE(without.out.starts_with("1 Divude window is open.\n")) << without.out << without.err;
    // The record of the session's folder goes with the folder.
    auto fixed = folders::fixed_runtime_folder();
    ASSERT_TRUE(fixed) << fixed.error();
    std::error_code ignored;
    // The link is removed only if it points to this test's folder, so one that belongs to a real
    // session stays. If there is no link, read_symlink gives an empty path, which doesn't match,
    // and nothing is removed.
    if (std::filesystem::read_symlink(*fixed / folders::kMeetingPointer, ignored) == session.path())
        std::filesystem::remove(*fixed / folders::kMeetingPointer, ignored);
}

}  // namespace
}  // namespace ombrix::agent
