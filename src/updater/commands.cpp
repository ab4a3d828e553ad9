/*
 * Answers the three update commands as coroutines, each ending in one value or one error text. A
 * check takes a release from the cache or else from the feed and stores it in the calling window's
 * resource table under a `rid`. Download and install get that `rid` back and look up the same
 * pending update through held_update. They meet in the cache folder: download leaves the package
 * there and install reads it. So a check has to come first, and an install needs a package in the
 * cache, from this run or an earlier one.
 */
#include "src/updater/commands.hpp"

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "framework/plugins/resources/resource_table.hpp"
#include "src/common/args.hpp"
#include "src/updater/cache.hpp"
#include "src/updater/transfer.hpp"
#include "src/updater/updater.hpp"

// GCC 12 takes Asio's coroutine frames, which its own allocator pairs with their delete, for a
// mismatched new and delete once the frame of check_release_channel is inlined; a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ombrix::updater {

namespace {

using framework::Answer;
using plugins::WindowResources;

common::ArgSource args_of(const framework::CommandCall& call) { return {call.name(), call.json()}; }

// Reads a typed argument as the dispatcher does: missing and wrongly typed values give its text.
template <class T>
Result<T> typed_arg(const framework::CommandCall& call, std::string_view key) {
    auto source = args_of(call);
    const nlohmann::json* value = TRY(common::value_arg(source, key));
    auto read = json::from_value<T>(*value);
    // A value that is present but of the wrong type ends here, for example a text given for `rid`.
    // The message names the command and the key along with the reason.
    if (!read) return fail(common::invalid_args_text(call.name(), key, read.error()));
    return std::move(*read);
}

// The updater and the pending update that the calling window holds under `rid`.
struct Held {
    Updater* updater = nullptr;
    // Shared ownership keeps the pending update alive across a co_await, even if the window's
    // table drops its entry in the meantime.
    std::shared_ptr<const PendingUpdate> update;
};

// The lookup takes the window's label along with the `rid`. An empty pointer from the table
// becomes an error here, so callers may use `update` without a null test.
Result<Held> held_update(const framework::CommandCall& call, const std::string& label, std::uint32_t rid) {
    Held held;
    held.updater = TRY(call.state<Updater>("updater"));
    auto* resources = TRY(call.state<WindowResources>("resources"));
    held.update = resources->get<PendingUpdate>(label, rid);
    if (!held.update) return fail(fmt::format("The resource id {} is invalid.", rid));
    return held;
}

// The answer of a check: the record's fields in their order, written compactly.
Answer available_update(std::uint32_t rid, const std::string& version, bool downloaded) {
    nlohmann::json value = {{"rid", rid}, {"version", version}, {"downloaded", downloaded}};
    // Built by hand to fix the field order, because a nlohmann::json object sorts its keys by
    // default. The version goes through dump(), which adds the quotation marks and escapes: rid 7
    // and version 1.2.0 give {"rid":7,"version":"1.2.0","downloaded":true}.
    std::string text = fmt::format("{{\"rid\":{},\"version\":{},\"downloaded\":{}}}", rid,
                                   nlohmann::json(version).dump(), downloaded ? "true" : "false");
    return Answer::json_text(std::move(value), std::move(text));
}

}  // namespace

boost::asio::awaitable<Answer> check_release_channel(CallRef call, std::string label) {
    auto channel = typed_arg<ReleaseChannel>(*call, "channel");
    if (!channel) co_return Answer::error(channel.error());
    auto updater = call->state<Updater>("updater");
    if (!updater) co_return Answer::error(updater.error());
    auto resources = call->state<WindowResources>("resources");
    if (!resources) co_return Answer::error(resources.error());

    auto handle = build_channel_updater((*updater)->settings(), *channel);
    if (!handle) co_return Answer::error(handle.error());
    bool downloaded = true;
    auto update = find_cached_update(*handle);
    if (!update) {
        downloaded = false;
        auto fetched = co_await check_feed((*updater)->engine(), *handle);
        if (!fetched) co_return Answer::error(fetched.error());
        // Success with an empty optional means there is nothing to offer: the page gets null and
        // no resource is added.
        if (!*fetched) co_return Answer::json(nullptr);
        update = std::move(**fetched);
    }
    // Copied first, because the next statement moves the update into the resource table and the
    // answer still needs the version.
    std::string version = update->version;
    auto rid = (*resources)->add<PendingUpdate>(label, std::make_shared<const PendingUpdate>(std::move(*update)));
    co_return available_update(rid, version, downloaded);
}

boost::asio::awaitable<Answer> download_update(CallRef call, std::string label) {
    auto rid = typed_arg<std::uint32_t>(*call, "rid");
    if (!rid) co_return Answer::error(rid.error());
    auto channel = typed_arg<ReleaseChannel>(*call, "channel");
    if (!channel) co_return Answer::error(channel.error());
    auto progress_id = common::channel_arg(args_of(*call), "onProgress");
    if (!progress_id) co_return Answer::error(progress_id.error());
    auto held = held_update(*call, label, *rid);
    if (!held) co_return Answer::error(held.error());
    auto* updater = held->updater;
    const auto& update = held->update;
    // A failed send (the page is gone) does not stop the download.
    std::function<void(int)> report = [sender = call->channel(*progress_id)](int percent) {
        (void)sender.send(nlohmann::json(percent));
    };
    auto body = co_await download_package(updater->engine(), *update, std::move(report));
    if (!body) co_return Answer::error(body.error());

    const auto& settings = *updater->settings();
    auto folder = update_cache_dir(settings);
    if (!folder) co_return Answer::error(folder.error());
    if (auto prepared = prepare_update_cache(*folder); !prepared) co_return Answer::error(prepared.error());
    // The package goes first and its record second, so a failed package write returns before a
    // record of this release exists.
    if (auto written = write_cache_file(*folder / kPackageFile, *body); !written) co_return Answer::error(written.error());
    auto record = serialize_downloaded_release(feed_url(settings, *channel), update->release);
    if (auto written = write_cache_file(*folder / kReleaseFile, record); !written) co_return Answer::error(written.error());
    co_return Answer::json(nullptr);
}

boost::asio::awaitable<Answer> install_update(CallRef call, std::string label) {
    auto rid = typed_arg<std::uint32_t>(*call, "rid");
    if (!rid) co_return Answer::error(rid.error());
    auto held = held_update(*call, label, *rid);
    if (!held) co_return Answer::error(held.error());
    const auto& update = held->update;
    const auto& settings = *held->updater->settings();
    auto folder = update_cache_dir(settings);
    if (!folder) co_return Answer::error(folder.error());
    // A missing folder answers the system's text for the missing package below.
    if (auto usable = check_update_cache(*folder); !usable) co_return Answer::error(usable.error());
    auto package = read_cache_file(*folder / kPackageFile, settings.package_limit);
    if (!package) co_return Answer::error(package.error());
    // The file may have changed on disk since the download. The bytes checked here are the same
    // buffer that install_package receives, so the file is not read a second time in between.
    if (auto verified = verify_update_package(*package, *update); !verified) co_return Answer::error(verified.error());
    auto host = held->updater->install_host();
    if (!host) co_return Answer::error("the updater is not set up");
    if (auto installed = install_package(*package, *update, *host); !installed) co_return Answer::error(installed.error());
    // Reached only when the install succeeded and the host's end_process returned. A failed
    // install returns above and keeps the package for another try.
    remove_update_cache(*folder);
    co_return Answer::json(nullptr);
}

}  // namespace ombrix::updater
