#pragma once
// What the threads of one simulation run share besides its output. Internal to the simulator.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/process/unique_fd.hpp"
#include "src/simulator/simulator.hpp"

namespace ombrix::simulator {

class RunControl {
public:
    RunControl() : m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // Readable once stop() was called; -1 when the system gave no descriptor, and then readers only
    // end with their pipe.
    int stop_fd() const { return m_stop.get(); }
    void stop() {
        if (!m_stop) return;
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(m_stop.get(), &one, sizeof one);
    }

    // The start lets the waiter go after it has announced the run, or tells it to give up.
    void release(bool go) {
        {
            std::lock_guard lock(m_mutex);
            if (m_state != State::Waiting) return;
            m_state = go ? State::Go : State::Cancelled;
        }
        m_changed.notify_all();
    }
    bool wait_for_release() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_state != State::Waiting; });
        return m_state == State::Go;
    }

    // Counts the run's threads that have returned, so that their joins can't wait.
    void thread_ended() { m_ended.fetch_add(1); }
    int threads_ended() const { return m_ended.load(); }

private:
    enum class State { Waiting, Go, Cancelled };
    UniqueFd m_stop;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::Waiting;
    std::atomic<int> m_ended{0};
};

}  // namespace ombrix::simulator
