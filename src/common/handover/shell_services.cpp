#include "src/common/handover/shell_services.hpp"

#include "framework/plugins/window_state/window_state.hpp"

namespace ombrix::common::handover {

// The window-state plugin keeps its default file name, so its file is found the same way here.
ShellServices::ShellServices()
    : window_state_file([] { return plugins::window_state::default_file(plugins::window_state::Config{}); }) {}

}  // namespace ombrix::common::handover
