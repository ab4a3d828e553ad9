#pragma once
// The update commands: check a release channel, download its release into the cache, install it.
// Each runs as a task of its own and answers the call once, with the texts of the updater service.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "framework/invoke.hpp"

namespace ombrix::updater {

using CallRef = std::shared_ptr<framework::CommandCall>;

// `channel` → {"rid","version","downloaded"} or null; the pending update goes into the calling
// window's resource table.
boost::asio::awaitable<framework::Answer> check_release_channel(CallRef call, std::string label);
// `rid`, `channel`, `onProgress` → null once the verified package and its record are in the cache.
boost::asio::awaitable<framework::Answer> download_update(CallRef call, std::string label);
// `rid` → the cached package verified again and handed to its installer; the process then ends.
boost::asio::awaitable<framework::Answer> install_update(CallRef call, std::string label);

}  // namespace ombrix::updater
