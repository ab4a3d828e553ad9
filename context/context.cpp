/*
 * Assembles the start-up context and carries it, or its failure, from a helper thread back to the
 * caller. create_context() lends a Slot on its own stack to the thread, joins it and then moves
 * the result out; an empty slot means the generator threw. create_context_or_exit() turns either
 * kind of failure into the end of the process.
 */
#include "context/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "base/os_error.hpp"

namespace ombrix::context {

// packaged_config() holds the same version text in a literal of its own, so a new version is
// entered in both places.
PackageInfo package_info() {
    auto version = semver::Version::parse("2026.1.1");
    if (!version) throw std::runtime_error("the packaged version does not parse: " + version.error());
    return PackageInfo{
        .name = "Ombrix Divude",
        .version = *version,
        .authors = "Ombrix Divude developers",
        .description = "Review FRC robot logs and debug robots live",
        .package_name = "ombrix-studio",
    };
}

Context generate_context(AssetSet assets) {
    Context context{
        .config = packaged_config(),
        .package = package_info(),
        .default_window_icon = {},
        .manifests = {},
        .capability = {},
        .assets = AssetTable(*assets.table),
        .script_hashes = {},
    };
    for (auto hash : assets.table->script_hashes) context.script_hashes.emplace_back(hash);
    return context;
}

namespace {

// Written by the thread exactly once before it ends and read only after the join, which orders the
// write before the read; no lock is needed.
struct Slot {
    AssetSet assets;
    // Borrowed from the caller of create_context(), which joins the thread before it returns.
    const ContextGenerator* generator;
    std::optional<Context> context;
};

void* context_creation_thread(void* arg) {
    auto* slot = static_cast<Slot*>(arg);
    // Linux allows 15 characters in a thread name; this one has 14.
    pthread_setname_np(pthread_self(), "context-create");
    try {
        slot->context.emplace((*slot->generator)(slot->assets));
    } catch (...) {
        // The slot stays empty: start-up reports the failure and ends the process.
    }
    return nullptr;
}

}  // namespace

Result<Context> create_context(AssetSet assets, const ContextGenerator& generator) {
    Slot slot{assets, &generator, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackSize);
    pthread_t thread;
    int error = pthread_create(&thread, &attr, context_creation_thread, &slot);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error code and does not set errno, so the code itself is turned
    // into text.
    if (error != 0) return fail("unable to create thread with 8MiB stack: " + os_text(error));
    pthread_join(thread, nullptr);
    if (!slot.context) return fail(kContextFailedText);
    return std::move(*slot.context);
}

void exit_start_up(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit
    // flush before it.
    std::_Exit(101);
}

Context create_context_or_exit(AssetSet assets, const ContextGenerator& generator) {
    auto context = create_context(assets, generator);
    if (!context) exit_start_up(context.error());
    return std::move(*context);
}

}  // namespace ombrix::context
