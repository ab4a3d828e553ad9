#pragma once
// The one connection to the robot controller that the robot log commands share while the robot
// address stays the same. The robot log commands are not part of this build, so a session holds
// nothing yet; the state exists from start-up on, as the commands will expect it.

#include <optional>

#include "base/runtime/async_mutex.hpp"

namespace ombrix::sync {

// A connection to the robot controller.
struct RobotSession {};

class RobotConnection {
public:
    // FIFO and cancel-safe; never held during a transfer.
    runtime::AsyncMutex& mutex() { return m_lock; }
    // Only under mutex().
    std::optional<RobotSession>& session() { return m_session; }

private:
    runtime::AsyncMutex m_lock;
    std::optional<RobotSession> m_session;
};

}  // namespace ombrix::sync
