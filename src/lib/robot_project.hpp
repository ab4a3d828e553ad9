#pragma once
// Writing the files of a robot project folder: its configuration and its 3-D models. The host never
// reads or checks what these files hold.

#include <optional>
#include <string>

#include "base/result.hpp"
#include "src/lib/file_io.hpp"
#include "src/lib/request_headers.hpp"

namespace ombrix::files {

struct CreateRobotConfigArgs {
    std::string folder;
    std::string contents;
};

struct WriteRobotConfigArgs {
    std::string folder;
    std::string file;
    std::string contents;
};

// Creates `ombrix.jsonc` in an existing folder, whole or not at all; an existing file is never touched.
Status create_robot_config(const CreateRobotConfigArgs& args);

// Replaces the configuration under the name the project already uses, whole or not at all: a failed
// write (a full disk) leaves the old file as it was.
Status write_robot_config(const WriteRobotConfigArgs& args);

// Writes one `.glb` model below the project folder (headers `ombrix-folder`, `ombrix-file`), creating
// the folders on its way; an existing model is replaced whole or not at all. Its file work belongs on
// the blocking pool.
Status write_project_model(const RawRequest& request);

// The model path accepted as components below the project folder, joined with "/"; or none when it
// could leave the folder or is no `.glb` model.
std::optional<std::string> model_path_below_folder(std::string_view model_path);

}  // namespace ombrix::files
