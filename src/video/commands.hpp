#pragma once
// The video export commands as the command table runs them: tasks that read their arguments from the
// call, use the managed state `VideoExports` and answer JSON or an error text.

#include <boost/asio/awaitable.hpp>

#include "framework/invoke.hpp"

namespace ombrix::video {

// start_video {path?, fps}: the output path.
boost::asio::awaitable<framework::Answer> start_video(const framework::CommandCall& call);
// add_video_frame {rect}: null.
boost::asio::awaitable<framework::Answer> add_video_frame(const framework::CommandCall& call);
// finish_video: null, or the encoder's failure.
boost::asio::awaitable<framework::Answer> finish_video(const framework::CommandCall& call);
// cancel_video: null.
boost::asio::awaitable<framework::Answer> cancel_video(const framework::CommandCall& call);

}  // namespace ombrix::video
