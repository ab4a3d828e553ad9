#pragma once
// A main thread for tests and console roles: one thread that runs posted work in order.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/main_thread.hpp"

namespace ombrix::runtime {

class QueueMainThread final : public MainThread {
public:
    // Starts the thread.
    QueueMainThread();
    // Runs what was posted before, then ends and joins the thread (see stop()).
    ~QueueMainThread() override;
    QueueMainThread(const QueueMainThread&) = delete;
    QueueMainThread& operator=(const QueueMainThread&) = delete;

    void post(std::move_only_function<void()> fn) override;
    bool is_current() const override;

    // Lets the thread finish the work already posted, then joins it. Work posted later is dropped
    // unrun, which breaks the promise of a post_and_wait caller instead of leaving it waiting.
    // Must not be called from the thread itself.
    void stop();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::move_only_function<void()>> m_queue;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace ombrix::runtime
