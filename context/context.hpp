#pragma once
// The application context: everything the program starts from, built once per process from packaged
// data on a thread of its own with a large stack, before anything else of start-up runs.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/semver/semver.hpp"
#include "context/asset_data.hpp"
#include "context/assets.hpp"
#include "context/capability.hpp"
#include "context/config.hpp"
#include "context/icon.hpp"
#include "context/manifests.hpp"

namespace ombrix::context {

struct PackageInfo {
    std::string name;
    semver::Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Parses the packaged version; a text that does not parse throws, which ends the context's creation.
PackageInfo package_info();

// What the context thread is given: the embedded web folder with its script hashes, and the
// per-page table of inline-script hashes, which is empty.
struct AssetSet {
    const AssetTableData* table = &web_assets();
};

// The icon, the manifests and the capability are made when first read (packaged.hpp): only the
// desktop role reads them.
struct Context {
    Config config;
    PackageInfo package;
    Packaged<std::optional<Icon>, &packaged_window_icon> default_window_icon;
    PackagedManifests manifests;
    PackagedCapability capability;
    AssetTable assets;
    std::vector<std::string> script_hashes;
};

// Builds the context from packaged data. Has no error result: a failure throws.
Context generate_context(AssetSet assets);

using ContextGenerator = std::function<Context(AssetSet)>;

// The stack the context thread is given: 8 MiB.
inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Runs the generator on a thread with an 8 MiB stack and waits for it. Fails with
// "unable to create thread with 8MiB stack: <os error>" when the thread cannot start, and with
// kContextFailedText when the generator throws.
Result<Context> create_context(AssetSet assets, const ContextGenerator& generator = generate_context);

inline constexpr const char* kContextFailedText = "the generated application context panicked during creation";

// Start-up's form: the context, or one line on standard error and exit code 101 at once.
Context create_context_or_exit(AssetSet assets = {}, const ContextGenerator& generator = generate_context);

// Ends start-up: `text` as one line on standard error, then exit code 101 without clean-up.
[[noreturn]] void exit_start_up(const std::string& text);

}  // namespace ombrix::context
