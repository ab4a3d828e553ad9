/*
 * Checks the parts of the dialog commands that need no window. JSON arguments are read into typed
 * values or refused with an exact text, button labels are filled in from the button set, and the
 * chosen paths become both the JSON answer and the grants for the file scope. One assertion covers
 * the clipboard's argument reader, which words its type errors the same way.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/plugins/clipboard/clipboard.hpp"
#include "framework/plugins/dialog/dialog.hpp"
#include "tests/support/temp_folder.hpp"

namespace ombrix::plugins::dialog {
namespace {

using nlohmann::json;

// The readers take the command name because their error texts quote it.
constexpr std::string_view kMessage = "plugin:dialog|message";
constexpr std::string_view kOpen = "plugin:dialog|open";

TEST(DialogArgs, MessageReadsWhatTheConfirmInterfaceSends) {
    auto args = read_message_args(json{{"message", "Discard?"}, {"title", "Logs"}, {"kind", "warning"}, {"buttons", "OkCancel"},
                                       {"okLabel", "Ok"}, {"cancelLabel", "Cancel"}},
                                  kMessage);
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->message, "Discard?");
    EXPECT_EQ(args->title, "Logs");
    EXPECT_EQ(args->kind, MessageKind::Warning);
    EXPECT_EQ(args->buttons, Buttons::OkCancel);

    // What the plain message interface sends: undefined keys vanish, so only the message is there.
    auto plain = read_message_args(json{{"message", "Saved"}}, kMessage);
    ASSERT_TRUE(plain);
    // With no buttons key the set falls back to Ok, and its label follows from that.
    EXPECT_EQ(plain->buttons, Buttons::Ok);
    EXPECT_EQ(accept_label(*plain), "Ok");
}

TEST(DialogArgs, ButtonLabelsDefaultPerButtonSet) {
    struct Case {
        json args;
        std::string accept, decline;
    };
    // The last case shows that okLabel and cancelLabel win over the labels of the set: YesNo would
    // give Yes and No, but Delete and Keep come back.
    for (const auto& [args, accept, decline] : std::vector<Case>{
             {{{"message", "m"}, {"buttons", "YesNo"}}, "Yes", "No"},
             {{{"message", "m"}, {"buttons", "OkCancel"}}, "Ok", "Cancel"},
             {{{"message", "m"}, {"buttons", "YesNo"}, {"okLabel", "Delete"}, {"cancelLabel", "Keep"}}, "Delete", "Keep"},
         }) {
        SCOPED_TRACE(args.dump());
        auto read = read_message_args(args, kMessage);
        ASSERT_TRUE(read);
        EXPECT_EQ(accept_label(*read), accept);
        EXPECT_EQ(decline_label(*read), decline);
    }
}

TEST(DialogArgs, RefusesMissingAndIllTypedArgumentsWithTheFrameworkText) {
    struct Case {
        json args;
        std::string text;
    };
    // A missing key, a wrong type and an unknown variant each have their own wording. All of them
    // name the argument first, so the key at fault can be told from the text alone.
    for (const auto& [args, text] : std::vector<Case>{
             {json::object(), "invalid args `message` for command `plugin:dialog|message`: command plugin:dialog|message missing "
                              "required key message"},
             {{{"message", 3}}, "invalid args `message` for command `plugin:dialog|message`: invalid type: number, expected a string"},
             {{{"message", "m"}, {"title", true}},
              "invalid args `title` for command `plugin:dialog|message`: invalid type: boolean, expected a string"},
             {{{"message", "m"}, {"buttons", "Maybe"}},
              "invalid args `buttons` for command `plugin:dialog|message`: unknown variant `Maybe`, expected one of `Ok`, "
              "`OkCancel`, `YesNo`"},
         }) {
        SCOPED_TRACE(args.dump());
        auto read = read_message_args(args, kMessage);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), text);
    }
    // For a fault inside options, the text names options as the argument and then the inner field,
    // here multiple.
    EXPECT_EQ(read_file_args(json{{"options", {{"multiple", "yes"}}}}, kOpen).error(),
              "invalid args `options` for command `plugin:dialog|open`: `multiple`: invalid type: string, expected a boolean");
    EXPECT_EQ(read_file_args(json{{"options", {{"filters", {{{"name", "Logs"}}}}}}}, kOpen).error(),
              "invalid args `options` for command `plugin:dialog|open`: `filters`: missing field `extensions`");
    EXPECT_EQ(clipboard::read_write_text_args(json{{"text", 1}}, "plugin:clipboard-manager|write_text").error(),
              "invalid args `text` for command `plugin:clipboard-manager|write_text`: invalid type: number, expected a string");
}

TEST(DialogArgs, OpenAnswersAndGrantsFollowMultipleDirectoryAndRecursive) {
    struct Case {
        json options;
        json answer;
        fs::Grant::Kind kind;
    };
    // Two paths are passed even to the cases without multiple, to show that the answer and the
    // grants treat them differently.
    std::vector<std::string> chosen = {"/data/a", "/data/b"};
    // The kind of grant depends on directory and recursive: neither gives File, directory alone
    // gives Directory, both give Tree. The multiple option changes only the shape of the answer,
    // from one string to an array.
    for (const auto& [options, answer, kind] : std::vector<Case>{
             {json::object(), "/data/a", fs::Grant::Kind::File},
             {{{"multiple", true}}, json::array({"/data/a", "/data/b"}), fs::Grant::Kind::File},
             {{{"directory", true}}, "/data/a", fs::Grant::Kind::Directory},
             {{{"directory", true}, {"recursive", true}}, "/data/a", fs::Grant::Kind::Tree},
         }) {
        SCOPED_TRACE(options.dump());
        auto args = read_file_args(json{{"options", options}}, kOpen);
        ASSERT_TRUE(args) << args.error();
        EXPECT_EQ(open_answer(*args, chosen), answer);
        // No chosen path answers JSON null under all of these options, so with multiple it is not
        // an empty array.
        EXPECT_EQ(open_answer(*args, {}), nullptr);
        // Grants are made for both paths, also where the answer holds only the first.
        EXPECT_EQ(grants_for_open(*args, chosen), (std::vector<fs::Grant>{{"/data/a", kind}, {"/data/b", kind}}));
    }
}

TEST(DialogArgs, StartPlaceSplitsAFilePathAndKeepsAFolderWhole) {
    testing::TempFolder root;
    auto folder = root.path().string();
    EXPECT_EQ(start_place(folder).folder, folder);
    EXPECT_EQ(start_place(folder).name, std::nullopt);
    // Nothing creates out.wpilog, so the split has to work for a file that doesn't exist yet. The
    // folder above does exist and is kept whole, with no name.
    auto file = start_place((root / "out.wpilog").string());
    EXPECT_EQ(file.folder, folder);
    EXPECT_EQ(file.name, "out.wpilog");
    // A bare file name has no folder part, so no start folder is given.
    EXPECT_EQ(start_place(std::string("out.wpilog")).folder, std::nullopt);
    EXPECT_EQ(start_place(std::nullopt).folder, std::nullopt);
}

}  // namespace
}  // namespace ombrix::plugins::dialog
