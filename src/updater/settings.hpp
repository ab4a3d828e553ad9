#pragma once
// What the updater service is built with: the packaged `updater` section, the running version, the
// update host and this build's platform, the installer settings, where its folders are, and the
// limits of its transfers. Made once at start-up and shared read-only by every update command.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace ombrix::updater {

// How much of its own window an installer shows.
enum class InstallMode { BasicUi, Quiet, Passive };

// The installer kind a build is packaged as; its key word leads the first platform key of a feed.
enum class BuildKind { Nsis, Msi, Program, None };

struct UpdaterSettings {
    // The packaged `updater` section: `endpoints`, `pubkey` and, where set, `allowDowngrades` and the
    // Windows settings `installMode` and `installerArgs`.
    nlohmann::json packaged = nlohmann::json::object();
    std::string running_version;
    // Scheme and host (and port) of the update feeds, for example "https://updates.ombrix.studio".
    std::string update_host;
    std::string os = "linux";
    std::string arch = "x86_64";
    BuildKind kind = BuildKind::Program;
    // The program's own command-line arguments, its path left out; handed on to the installer.
    std::vector<std::string> program_args;
    // Whether the installer is told to start the program again once it is done.
    bool relaunch = true;
    // The application's cache folder (the update cache lies in its `update` folder), and the folder
    // in which installers are written.
    std::function<Result<std::filesystem::path>()> cache_folder;
    std::function<std::filesystem::path()> temporary_folder;
    // The certificate authorities trusted in place of the system's bundle; only test builds set one.
    std::optional<std::filesystem::path> extra_ca_file;
    // Product token and version, sent with the feed request and the package download alike.
    std::string user_agent;
    // What a feed and a package may weigh, and how long a server may take to accept the connection
    // or stay silent in the middle of an answer.
    std::uint64_t feed_limit = 10ull << 20;
    std::uint64_t package_limit = 1ull << 30;
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds stall_limit = std::chrono::seconds(30);
    // Package bytes that may wait received but unread before the download pauses until they are read.
    std::size_t package_read_ahead = 1 << 20;
};

// The installer settings of the packaged section: its Windows `installMode` (passive when unset) and
// `installerArgs` (none when unset).
InstallMode install_mode(const UpdaterSettings& settings);
std::vector<std::string> installer_args(const UpdaterSettings& settings);

}  // namespace ombrix::updater
