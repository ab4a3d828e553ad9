#pragma once
// The permission manifests: for every plugin key, its commands named as permissions, the permission
// sets that group them and the default set. The table is packaged data; the capability that the
// access check uses is already expanded (capability.hpp), and expand_permission() gives the names
// their meaning.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "context/packaged.hpp"

namespace ombrix::context {

enum class Platform { Linux, Windows };

// The platform this program runs on; a permission limited to other platforms contributes nothing.
inline constexpr Platform kThisPlatform = Platform::Linux;

struct Permission {
    std::string identifier;
    std::vector<std::string> allow_commands;
    std::vector<std::string> deny_commands;
    // Absent and empty lists are distinct; the packaged data holds absent or non-empty lists.
    std::optional<std::vector<nlohmann::json>> allow_scope;
    std::optional<std::vector<nlohmann::json>> deny_scope;
    std::optional<std::vector<Platform>> platforms;  // absent: every platform
    std::optional<std::string> description;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;  // bare identifiers of the same manifest, in stored order
};

struct Manifest {
    PermissionSet default_set;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> sets;
    std::optional<nlohmann::json> global_scope_schema;

    // Every command the manifest names, in the order its pairs were declared.
    std::vector<std::string> commands;
};

// Keyed by manifest key, in byte order of the keys ("core" before "core:app").
using ManifestTable = std::map<std::string, Manifest>;

// The 20 packaged manifests. Built on the first call; later calls answer the same table, which lives
// until the process ends.
const ManifestTable& manifests();

using PackagedManifests = Packaged<ManifestTable, &manifests>;

// "plugin:" + plugin key + "|" + command, where the plugin key is the manifest key without "core:".
std::string command_key(std::string_view manifest_key, std::string_view command);

// One permission that an expansion reached, with the commands it names turned into command keys.
struct ExpandedPermission {
    std::string manifest_key;
    std::string identifier;
    std::vector<std::string> allow;  // command keys
    std::vector<std::string> deny;
    std::vector<nlohmann::json> allow_scope;
    std::vector<nlohmann::json> deny_scope;
};

// Expands a qualified name ("core:window:default", "fs:allow-read-dir") into the permissions it
// reaches, in member order, leaving out permissions limited to other platforms. The name is cut at
// its last colon. Unknown names and sets that lead back to themselves fail with a text naming them.
Result<std::vector<ExpandedPermission>> expand_permission(const ManifestTable& table, std::string_view name,
                                                          Platform platform = kThisPlatform);

}  // namespace ombrix::context
