/*
 * Runs each capture command by reading the window and arguments from the call, awaiting the
 * same-named overload that does the work, and answering its result as JSON or its failure as an
 * error text.
 */
#include "src/capture/commands.hpp"

#include "src/capture/save.hpp"
#include "src/common/args.hpp"

namespace ombrix::capture {

using framework::Answer;

boost::asio::awaitable<Answer> save_capture(const framework::CommandCall& call) {
    auto window = call.window();
    auto rect = read_capture_rect(call.name(), call.json());
    if (!rect) co_return Answer::error(std::move(rect.error()));
    // A missing or null `path` gives none, which later selects the default name in the temporary
    // folder.
    auto path = common::optional_text_arg({call.name(), call.json()}, "path");
    if (!path) co_return Answer::error(std::move(path.error()));
    CaptureOptions options;
    // The four arguments select the overload declared in save.hpp, not this coroutine again.
    auto saved = co_await save_capture(std::move(window), *rect, std::move(*path), std::move(options));
    if (!saved) co_return Answer::error(std::move(saved.error()));
    co_return Answer::json(std::move(*saved));
}

boost::asio::awaitable<Answer> copy_capture(const framework::CommandCall& call) {
    auto window = call.window();
    auto rect = read_capture_rect(call.name(), call.json());
    if (!rect) co_return Answer::error(std::move(rect.error()));
    CaptureOptions options;
    auto clipboard = desktop_clipboard();
    auto copied = co_await copy_capture(std::move(window), *rect, std::move(options), std::move(clipboard));
    if (!copied) co_return Answer::error(std::move(copied.error()));
    co_return Answer::json(nullptr);
}

}  // namespace ombrix::capture
