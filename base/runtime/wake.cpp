#include "base/runtime/wake.hpp"

namespace ombrix::runtime {

bool Wake::wait_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) const {
    // Made before the lock is taken and destroyed after it is released: the callback takes it, and a
    // stop requested already runs the callback here and now.
    std::stop_callback on_stop(stop, [state = m_state] {
        std::lock_guard lock(state->mutex);
        state->changed.notify_all();
    });
    std::unique_lock lock(m_state->mutex);
    m_state->changed.wait_until(lock, deadline, [&] { return m_state->woken || stop.stop_requested(); });
    return m_state->woken;
}

}  // namespace ombrix::runtime
