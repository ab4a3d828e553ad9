/*
 * Hands URLs and folders to a launcher program. A URL is parsed, held against the scopes and
 * passed on in its parsed form, while paths are all checked and reduced to their distinct parent
 * folders before the first launch. Both ways end in one helper that starts the launcher detached,
 * with its three standard streams on null, and reports only whether the start succeeded.
 */
#include "framework/plugins/opener/opener.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/process/process.hpp"
#include "base/url/url.hpp"

namespace ombrix::plugins::opener {

namespace stdfs = std::filesystem;

namespace {

Status launch(std::string_view launcher, std::string argument) {
    process::Command command{.program = std::string(launcher), .args = {std::move(argument)}};
    command.in = process::Stdio::Null;
    command.out = process::Stdio::Null;
    command.err = process::Stdio::Null;
    auto started = process::spawn_detached(command);
    if (!started) return fail(fmt::format("failed to start {}: {}", launcher, started.error()));
    return {};
}

}  // namespace

std::string not_allowed_text(std::string_view url) { return fmt::format("Not allowed to open url {}", url); }

Status open_url(std::string_view text, const std::vector<const http::UrlScope*>& scopes, std::string_view launcher) {
    auto url = Url::parse(text);
    if (!url) return fail(not_allowed_text(text));
    // One admitting scope is enough, so a deny pattern counts only within its own scope. Null
    // scopes are skipped, and an empty list admits nothing.
    bool allowed = std::ranges::any_of(scopes, [&](const http::UrlScope* scope) { return scope && scope->allows(*url); });
    if (!allowed) return fail(not_allowed_text(text));
    // The canonical form is what was checked, so it is what is opened.
    return launch(launcher, url->href());
}

Status reveal_item_in_dir(const std::vector<std::string>& paths, std::string_view launcher) {
    if (paths.empty()) return fail("no path to reveal");
    std::vector<stdfs::path> folders;
    for (const auto& text : paths) {
        if (text.find('\0') != std::string::npos || text.empty()) return fail(fmt::format("invalid path {}", text));
        std::error_code error;
        auto path = stdfs::absolute(stdfs::path(text), error);
        if (error || !stdfs::exists(path, error)) return fail(fmt::format("path does not exist: {}", text));
        // Normalizing first makes "/a/b/../c.txt" yield "/a", while "/a/b/" with its trailing
        // slash yields "/a/b" itself.
        auto folder = path.lexically_normal().parent_path();
        if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(folder);
    }
    // The first failed start ends the loop; folders launched before it stay launched.
    for (const auto& folder : folders) TRY_STATUS(launch(launcher, folder.string()));
    return {};
}

}  // namespace ombrix::plugins::opener
