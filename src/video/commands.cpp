/*
 * Adapts the page's video commands to the export functions that take a VideoExports. Each command
 * looks up that managed state first, then reads its arguments, and answers the first error without
 * starting any work. The export to act on is chosen by the calling window's label, or by the
 * window itself for a frame, so pages pass no export id.
 */
#include "src/video/commands.hpp"

#include "base/json/json.hpp"
#include "src/common/args.hpp"
#include "src/video/video_exports.hpp"

namespace ombrix::video {

using framework::Answer;

namespace {

Answer answer_of(const Status& status) {
    if (!status) return Answer::error(status.error());
    return Answer::json(nullptr);
}

// `fps`: a JSON integer from 0 to 4294967295.
Result<std::uint64_t> fps_arg(const framework::CommandCall& call) {
    const common::ArgSource source{call.name(), call.json()};
    const nlohmann::json* value = TRY(common::value_arg(source, "fps"));
    auto fault = [&](std::string cause) { return fail(common::invalid_args_text(call.name(), "fps", cause)); };
    // The parser stores non-negative integers as unsigned, but a value built in code may be
    // signed, so both forms are accepted. 30 passes; 4294967296 and -1 are invalid values; 30.0
    // and "30" are invalid types.
    if (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
        auto fps = value->get<std::uint64_t>();
        if (fps > 0xffffffffu) return fault(json::invalid_value(json::describe(*value), "u32"));
        return fps;
    }
    // Only negative integers get this far, so the fault is the value and not the type.
    if (value->is_number_integer()) return fault(json::invalid_value(json::describe(*value), "u32"));
    return fault(json::invalid_type(json::describe(*value), "u32"));
}

}  // namespace

boost::asio::awaitable<Answer> start_video(const framework::CommandCall& call) {
    auto exports = call.state<VideoExports>("state");
    if (!exports) co_return Answer::error(std::move(exports.error()));
    auto path = common::optional_text_arg({call.name(), call.json()}, "path");
    if (!path) co_return Answer::error(std::move(path.error()));
    auto fps = fps_arg(call);
    if (!fps) co_return Answer::error(std::move(fps.error()));
    // Not a recursion: the arguments select the overload that works on the exports.
    auto started = co_await start_video(**exports, call.window_label(), std::move(*path), *fps);
    if (!started) co_return Answer::error(std::move(started.error()));
    co_return Answer::json(std::move(*started));
}

boost::asio::awaitable<Answer> add_video_frame(const framework::CommandCall& call) {
    auto exports = call.state<VideoExports>("state");
    if (!exports) co_return Answer::error(std::move(exports.error()));
    auto rect = capture::read_capture_rect(call.name(), call.json());
    if (!rect) co_return Answer::error(std::move(rect.error()));
    capture::CaptureOptions options;
    co_return answer_of(co_await add_video_frame(**exports, call.window(), *rect, std::move(options)));
}

boost::asio::awaitable<Answer> finish_video(const framework::CommandCall& call) {
    auto exports = call.state<VideoExports>("state");
    if (!exports) co_return Answer::error(std::move(exports.error()));
    // The last argument tells finishing (false) from cancelling (true). A failure while finishing
    // reaches the page, which would otherwise take the video as complete.
    co_return answer_of(co_await stop_video_export(**exports, call.window_label(), false));
}

// Drops the outcome of the stop, so the page gets null even when stopping reports an error; only a
// missing state is answered as one.
boost::asio::awaitable<Answer> cancel_video(const framework::CommandCall& call) {
    auto exports = call.state<VideoExports>("state");
    if (!exports) co_return Answer::error(std::move(exports.error()));
    (void)co_await stop_video_export(**exports, call.window_label(), true);
    co_return Answer::json(nullptr);
}

}  // namespace ombrix::video
