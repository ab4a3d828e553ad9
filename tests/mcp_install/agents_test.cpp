/*
 * Tests how the program registers itself as a server with several coding agents. The early tests
 * cover the parts: reading an agent id, finding a command on a PATH value, and writing the server
 * entry as arguments or as a link. The later ones run whole installs against fake shell programs,
 * which record their arguments and end with a chosen output and exit code. The PATH is passed in
 * as a value, so the result does not depend on what the machine has installed.
 */
#include "src/mcp_install/agents.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/base64/base64.hpp"
#include "base/json/json.hpp"
#include "base/os_error.hpp"
#include "tests/agent/support.hpp"
#include "tests/mcp_install/fake_programs.hpp"

namespace ombrix::mcp_install {
namespace {

using test::recorded_args;
using test::TempFolder;
using test::write_fake_program;

// Ids must match exactly: a capital letter or an underscore is refused. A null pointer means that
// no value came with the id, and a JSON null is accepted the same way; with another value even a
// known id fails, and the error describes the value.
TEST(ParseAgentId, ReadsTheFiveIdsAndRefusesAnythingElseWithTheReaderTexts) {
    // A default-constructed json is null.
    nlohmann::json null_value, number = 5, text = "x";
    struct Case {
        std::string id;
        const nlohmann::json* value;
        std::optional<CodingAgent> agent;
        std::string error;
    } cases[] = {
        {"claude-code", nullptr, CodingAgent::ClaudeCode, ""},
        {"antigravity-cli", nullptr, CodingAgent::AntigravityCli, ""},
        {"vs-code", nullptr, CodingAgent::VsCode, ""},
        {"codex", &null_value, CodingAgent::Codex, ""},
        {"Codex", nullptr, std::nullopt,
         "unknown variant `Codex`, expected one of `claude-code`, `codex`, `antigravity-cli`, `vs-code`, `cursor`"},
        {"claude_code", nullptr, std::nullopt,
         "unknown variant `claude_code`, expected one of `claude-code`, `codex`, `antigravity-cli`, `vs-code`, "
         "`cursor`"},
        {"codex", &number, std::nullopt, "invalid type: integer `5`, expected unit"},
        {"cursor", &text, std::nullopt, "invalid type: string \"x\", expected unit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto agent = parse_agent_id(c.id, c.value);
        if (c.agent) {
            ASSERT_TRUE(agent) << agent.error();
            EXPECT_EQ(*agent, *c.agent);
        } else {
            ASSERT_FALSE(agent);
            EXPECT_EQ(agent.error(), c.error);
        }
    }
}

TEST(FindOnPath, TakesTheFirstExecutableFileAndSkipsFoldersPlainFilesAndEmptyEntries) {
    TempFolder temp;
    const std::string a = temp.path() + "/a", b = temp.path() + "/b", c = temp.path() + "/c";
    for (const auto& folder : {a, b, c}) std::filesystem::create_directory(folder);
    std::filesystem::create_directory(a + "/code");                    // a folder with the command's name
    std::ofstream(a + "/codex").put('x');                              // not executable
    write_fake_program(b, "codex");
    write_fake_program(c, "codex");
    write_fake_program(c, "code");
    std::filesystem::create_symlink(c + "/code", b + "/agy");          // a link counts by its target
    std::filesystem::create_symlink(c + "/missing", a + "/claude");    // a broken link is no match

    // Folder a comes first but holds nothing usable, so codex is found in b, ahead of the copy in
    // c.
    const std::string path = a + ":" + b + ":" + c;
    EXPECT_EQ(find_on_path("codex", path), b + "/codex");
    EXPECT_EQ(find_on_path("code", path), c + "/code");
    EXPECT_EQ(find_on_path("agy", path), b + "/agy");
    EXPECT_EQ(find_on_path("claude", path), std::nullopt);
    // Empty entries at both ends are skipped, and the trailing slash of the folder is not doubled
    // in the result.
    EXPECT_EQ(find_on_path("codex", "::" + c + "/:"), c + "/codex");

    // An empty PATH, or an empty entry, never means the working folder.
    auto previous = std::filesystem::current_path();
    // Moves into the folder that does hold an executable `code`, so a search that took an empty
    // entry for the working folder would find it and fail the test.
    std::filesystem::current_path(c);
    EXPECT_EQ(find_on_path("code", ""), std::nullopt);
    EXPECT_EQ(find_on_path("code", ":" + a), std::nullopt);
    // The working folder belongs to the whole process, so it is put back before the temporary
    // folder goes away and later tests run.
    std::filesystem::current_path(previous);
}

TEST(ProgramPath, IsThisExecutablesFile) {
    auto path = program_path();
    ASSERT_TRUE(path);
    // /proc/self/exe is a link to the running program; canonical resolves it to the file itself.
    EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());
}

TEST(ServerEntry, IsWrittenInKeyOrderWithTheProgramPathEscapedOnlyAsJsonRequires) {
    // Backslashes and quotes are escaped, while the slash and the accented letter stay as they
    // are.
    EXPECT_EQ(ombrix::json::write(mcp_config_json(R"(C:\Apps\Divude "x"/é.exe)")),
              R"({"args":["mcp"],"command":"C:\\Apps\\Divude \"x\"/é.exe"})");
    // The whole entry is a single argument, with name and type added in key order.
    EXPECT_EQ(install_arguments(CodingAgent::VsCode, R"(C:\a\b.exe)"),
              (std::vector<std::string>{"--add-mcp",
                                        R"({"args":["mcp"],"command":"C:\\a\\b.exe","name":"ombrix","type":"stdio"})"}));
}

TEST(CursorLink, CarriesTheServerEntryInBase64WithEveryPlusSlashAndEqualsEscaped) {
    // This path makes the Base64 text hold "+", "/" and end in "==".
    const std::string program = "/opt/~~~?~/ombrix";
    std::string link = cursor_install_link(program);
    const std::string prefix = "cursor://anysphere.cursor-deeplink/mcp/install?name=ombrix&config=";
    ASSERT_TRUE(link.starts_with(prefix)) << link;
    std::string escaped = link.substr(prefix.size());
    // The Base64 of {"args":["mcp"],"command":"/opt/~~~?~/ombrix"} is
    // eyJhcmdzIjpbIm1jcCJdLCJjb21tYW5kIjoiL29wdC9+fn4/fi9vbWJyaXgifQ==
    EXPECT_EQ(escaped, "eyJhcmdzIjpbIm1jcCJdLCJjb21tYW5kIjoiL29wdC9%2Bfn4%2Ffi9vbWJyaXgifQ%3D%3D");
}

TEST(BuildAgentInstall, TurnsAFailingProgramsOwnOutputIntoTheErrorText) {
    struct Case {
        const char* what;
        int code;
        std::string body;
        // No value means that the install must succeed; an empty string means that it must fail
        // with an empty text.
        std::optional<std::string> error;
    } cases[] = {
        {"success with text on standard error", 0, "echo warning >&2", std::nullopt},
        {"only standard output, trimmed", 1, "printf '\\n  added nothing \\t\\n'", "added nothing"},
        {"no output at all", 3, "", ""},
        {"white-space standard error wins over standard output", 1, "echo out; printf '\\302\\240 \\n' >&2", ""},
        {"standard error, trimmed", 2, "echo out; echo '  bad  ' >&2", "bad"},
        {"invalid UTF-8 replaced", 1, "printf 'a\\377b' >&2", "a\xEF\xBF\xBD" "b"},
    };
    // Standard error is used if it holds any bytes, even if trimming then leaves nothing; standard
    // output counts just when standard error is empty. Trimming also removes the no-break space,
    // bytes 302 240 in octal. The byte 377 is never valid in UTF-8 and becomes U+FFFD; its literal
    // is split before the "b" because the hex escape would otherwise take that letter in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        auto program = write_fake_program(temp.path(), "codex", c.code, c.body);
        auto result = build_agent_install(CodingAgent::Codex, program, "/opt/o/ombrix", temp.path());
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result) << result.error();
        }
    }
}

TEST(BuildAgentInstall, RunsEachAgentWithItsArgumentsAndThePathValue) {
    TempFolder temp;
    // The space in the path shows that it arrives as one argument and is not split by a shell.
    const std::string program = "/opt/my tools/ombrix";
    struct Case {
        CodingAgent agent;
        // One argument per line, with --end-- closing each run. ClaudeCode has two runs, a removal
        // and then the add; the others have one. Whether a bare -- stands before the program path
        // differs between agents.
        std::string recorded;
    } cases[] = {
        {CodingAgent::ClaudeCode,
         "mcp\nremove\n--scope\nuser\nombrix\n--end--\nmcp\nadd\n--scope\nuser\nombrix\n--\n" + program + "\nmcp\n--end--\n"},
        {CodingAgent::Codex, "mcp\nadd\nombrix\n--\n" + program + "\nmcp\n--end--\n"},
        {CodingAgent::AntigravityCli, "mcp\nadd\nombrix\n" + program + "\nmcp\n--end--\n"},
        {CodingAgent::VsCode,
         "--add-mcp\n{\"args\":[\"mcp\"],\"command\":\"" + program + "\",\"name\":\"ombrix\",\"type\":\"stdio\"}\n--end--\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(agent_id(c.agent)));
        // The program records the PATH it was given as well.
        auto path = write_fake_program(temp.path(), std::string(command_name(c.agent)), 0,
                                       "printf '%s\\n' \"$PATH\" > '" + temp.path() + "/path." +
                                           std::string(command_name(c.agent)) + "'");
        // The PATH value handed in must also become the PATH of the started program, which the
        // recorded line confirms.
        ASSERT_TRUE(build_agent_install(c.agent, path, program, "/nowhere:" + temp.path()));
        EXPECT_EQ(recorded_args(path), c.recorded);
        std::ifstream seen(temp.path() + "/path." + std::string(command_name(c.agent)));
        std::string line;
        std::getline(seen, line);
        EXPECT_EQ(line, "/nowhere:" + temp.path());
    }
}

TEST(BuildAgentInstall, ClaudeCodesFailedRemovalDoesNotStopTheAdd) {
    TempFolder temp;
    // Fails for "remove", succeeds for "add".
    auto path = write_fake_program(temp.path(), "claude", 0, "[ \"$2\" = remove ] && { echo 'not found' >&2; exit 1; }");
    EXPECT_TRUE(build_agent_install(CodingAgent::ClaudeCode, path, "/o", temp.path()));
    // Position 4 is right after "mcp" and its line feed, so the removal was the first run.
    EXPECT_EQ(recorded_args(path).find("remove"), 4u);
    EXPECT_NE(recorded_args(path).find("add"), std::string::npos);
}

TEST(BuildAgentInstall, CursorHandsTheLinkToTheDesktopOpenerOnThePath) {
    TempFolder temp;
    // This agent is handed a link, so the program path "/unused" plays no part; what runs is
    // xdg-open, looked up on the PATH value.
    auto opener = write_fake_program(temp.path(), "xdg-open");
    EXPECT_TRUE(build_agent_install(CodingAgent::Cursor, "/unused", "/opt/o/ombrix", temp.path()));
    EXPECT_EQ(recorded_args(opener), cursor_install_link("/opt/o/ombrix") + "\n--end--\n");

    // Replaces the opener with one that fails, to show that its standard error becomes the error
    // text as for the other agents.
    write_fake_program(temp.path(), "xdg-open", 4, "echo 'no handler for cursor links' >&2");
    auto refused = build_agent_install(CodingAgent::Cursor, "/unused", "/opt/o/ombrix", temp.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no handler for cursor links");

    auto missing = build_agent_install(CodingAgent::Cursor, "/unused", "/opt/o/ombrix", "/nowhere");
    ASSERT_FALSE(missing);
    // With no opener on the PATH the error is the system's text for a missing file.
    EXPECT_EQ(missing.error(), os_text(ENOENT));
}

TEST(BuildAgentInstall, AProgramThatCannotStartOrHangsFails) {
    TempFolder temp;
    auto gone = build_agent_install(CodingAgent::Codex, temp.path() + "/codex", "/o", temp.path());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), os_text(ENOENT));

    auto hung = write_fake_program(temp.path(), "agy", 0, "sleep 30");
    auto start = std::chrono::steady_clock::now();
    // The PATH names the system folders here because the script has to find `sleep`. The limit of
    // 2000 ms is far below its 30 s and appears in the message as 2 seconds.
    auto result = build_agent_install(CodingAgent::AntigravityCli, hung, "/o", "/usr/bin:/bin",
                                      std::chrono::milliseconds(2000));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), hung + " didn't finish within 2 seconds");
    // Returning within 20 s shows that the install did not wait for the 30 s sleep to end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace ombrix::mcp_install
