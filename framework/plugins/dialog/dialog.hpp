#pragma once
// The dialog plugin's arguments and answers, apart from GTK: what `message`, `open` and `save` read
// from a page's call, what they answer, and which paths a choice grants to the file-system scope.
// The dialogs themselves are built in host/, on the main thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "framework/plugins/fs/scope.hpp"

namespace ombrix::plugins::dialog {

enum class MessageKind { Info, Warning, Error };
enum class Buttons { Ok, OkCancel, YesNo };

struct MessageArgs {
    std::string message;
    std::optional<std::string> title;
    MessageKind kind = MessageKind::Info;
    Buttons buttons = Buttons::Ok;
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};

struct Filter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" stands for every file
};

struct FileArgs {
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<Filter> filters;
    bool multiple = false;   // open only
    bool directory = false;  // open only: choose folders instead of files
    bool recursive = false;  // open only: a chosen folder is granted with everything below it
    bool can_create_directories = true;
};

// The arguments as the page interface sends them; failures carry the framework's invalid-args text
// for `command`.
Result<MessageArgs> read_message_args(const nlohmann::json& args, std::string_view command);
// `open` and `save` read their settings from the `options` object; absent or null means defaults.
Result<FileArgs> read_file_args(const nlohmann::json& args, std::string_view command);

// The label of the button that accepts: `okLabel` when given, else the default of the buttons.
std::string accept_label(const MessageArgs& args);
// The label of the button that declines, for OkCancel and YesNo.
std::string decline_label(const MessageArgs& args);

// What `open` answers for the chosen paths: null when the dialog was cancelled, one path, or with
// `multiple` the list of paths.
nlohmann::json open_answer(const FileArgs& args, const std::vector<std::string>& chosen);

// The grants that a choice gives the file-system scope: each chosen file, or each chosen folder
// with its direct content (with `recursive`, its whole tree).
std::vector<fs::Grant> grants_for_open(const FileArgs& args, const std::vector<std::string>& chosen);

// Where a dialog starts: the folder to show and, for a default path that names a file, its name.
struct StartPlace {
    std::optional<std::string> folder;
    std::optional<std::string> name;
};
StartPlace start_place(const std::optional<std::string>& default_path);

}  // namespace ombrix::plugins::dialog
