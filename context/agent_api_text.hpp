#pragma once

#include <string_view>

namespace ombrix::context {

// The agent API description (agent-api.json) as compiled into the executable: UTF-8 JSON text.
std::string_view agent_api_text();

}  // namespace ombrix::context
