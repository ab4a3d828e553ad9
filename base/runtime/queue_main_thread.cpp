/*
 * Runs posted functions one at a time, in order, on a thread it owns. Posting and stopping change
 * the queue and flag under one mutex, then wake the thread.
 */
#include "base/runtime/queue_main_thread.hpp"

#include <cstdio>
#include <cstdlib>

namespace ombrix::runtime {

// The thread is the last member, so the queue and mutex exist before run() uses them.
QueueMainThread::QueueMainThread() : m_thread([this] { run(); }) {}

QueueMainThread::~QueueMainThread() { stop(); }

void QueueMainThread::post(std::move_only_function<void()> fn) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        m_queue.push_back(std::move(fn));
    }
    m_wake.notify_one();
}

bool QueueMainThread::is_current() const { return std::this_thread::get_id() == m_thread.get_id(); }

void QueueMainThread::stop() {
    if (is_current()) {
        std::fputs("ombrix: the queue thread was asked to stop from itself\n", stderr);
        std::abort();
    }
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

void QueueMainThread::run() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [&] { return !m_queue.empty() || m_stopping; });
        // Stopping alone does not end the loop: with two items still queued, both run first.
        if (m_queue.empty()) return;
        auto fn = std::move(m_queue.front());
        m_queue.pop_front();
        // Unlocked so that the work can call post() itself.
        lock.unlock();
        fn();
        // What the work holds is released before the next item, outside the lock.
        fn = nullptr;
        lock.lock();
    }
}

}  // namespace ombrix::runtime
