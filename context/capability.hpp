#pragma once
// The one capability that every window of the program holds: which framework and plugin commands the
// application's own pages may call, from which windows, and with which scopes. Packaged already
// expanded from the permission manifests (manifests.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/packaged.hpp"

namespace ombrix::context {

struct ScopeData {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

// One resolved entry: local context, the capability's window patterns, no webview pattern, and
// optionally the id of a command scope.
struct EntryData {
    std::optional<std::uint64_t> scope_id;
    friend bool operator==(const EntryData&, const EntryData&) = default;
};

struct CapabilityData {
    // Glob patterns matched against the whole label of the calling window.
    std::vector<std::string> windows;
    // Command key ("plugin:window|show") to its entries, in key order.
    std::map<std::string, std::vector<EntryData>> allowed;
    std::map<std::string, std::vector<EntryData>> denied;
    std::map<std::uint64_t, ScopeData> command_scopes;
    std::map<std::string, ScopeData> global_scopes;  // by plugin key
    bool check_app_commands = false;
};

// The packaged capability. Built on the first call; later calls answer the same value, which lives
// until the process ends.
const CapabilityData& capability();

using PackagedCapability = Packaged<CapabilityData, &capability>;

}  // namespace ombrix::context
