#pragma once
// The program's command handler: matches each call of the page by name, reads its arguments and
// answers it, inline on the main thread or from the blocking pool, exactly once.

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "framework/invoke.hpp"

namespace boost::asio {
class io_context;
}

namespace ombrix::runtime {
class BlockingPool;
}

namespace ombrix::http {
class Engine;
}

namespace ombrix::storage_sftp {
struct StorageHost;
}

namespace ombrix::app {

class RecentDocuments;
class RestartHost;

// What the commands use besides the call itself.
struct CommandServices {
    // Runs the file work of read_log, read_file_range, subfolders, folder_files and write_project_model.
    runtime::BlockingPool* pool = nullptr;
    // Runs the commands that are tasks (agent_listen, the storage and MCP commands) and the agent
    // socket servers.
    boost::asio::io_context* io = nullptr;
    // The folders and file scope of the storage transfers; the application's own when null.
    const storage_sftp::StorageHost* storage = nullptr;
    RecentDocuments* recent = nullptr;
    RestartHost* restart = nullptr;
    // Makes the HTTP requests of the log downloads and camera streams.
    http::Engine* http = nullptr;
    // The package version, which names the program in its requests.
    std::string version;
    // The app data folder that holds log-sync.lock.
    std::function<Result<std::filesystem::path>()> app_data_folder;
};

// Answers true when the name is a command of the table, after answering the call inline or handing
// it to the blocking pool (which then owns it); false for any other name, dropping the call, so that the
// framework answers "Command {} not found".
bool command_dispatcher(framework::CommandCall call, const CommandServices& services);

// Whether the name is a command of the table; compared byte for byte.
bool is_command(std::string_view name);

}  // namespace ombrix::app
