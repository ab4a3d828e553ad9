#pragma once
// The capture commands as the command table runs them: tasks that read their arguments from the call
// and answer JSON or an error text.

#include <boost/asio/awaitable.hpp>

#include "framework/invoke.hpp"

namespace ombrix::capture {

// save_capture {rect, path?}: the path written, as a JSON string.
boost::asio::awaitable<framework::Answer> save_capture(const framework::CommandCall& call);
// copy_capture {rect}: null.
boost::asio::awaitable<framework::Answer> copy_capture(const framework::CommandCall& call);

}  // namespace ombrix::capture
