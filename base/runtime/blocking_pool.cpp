#include "base/runtime/blocking_pool.hpp"

#include <system_error>

namespace ombrix::runtime {

namespace {
thread_local bool t_pool_thread = false;
}  // namespace

bool BlockingPool::on_pool_thread() { return t_pool_thread; }

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : m_options(options) {
    if (m_options.max_threads == 0) m_options.max_threads = 1;
}

BlockingPool::~BlockingPool() { shutdown(); }

std::uint64_t BlockingPool::submit(Job job) {
    const std::uint64_t id = next_task_id();
    join_finished();
    std::unique_lock lock(m_mutex);
    if (m_shutting_down) {
        lock.unlock();
        job(id, true);
        return id;
    }
    m_queue.push_back({id, std::move(job)});
    if (m_idle >= m_queue.size()) {
        m_wake.notify_one();
        return id;
    }
    if (m_threads.size() < m_options.max_threads) {
        const auto key = m_next_key++;
        try {
            m_threads.emplace(key, std::thread([this, key] { worker(key); }));
        } catch (const std::system_error&) {
            // Without a thread of its own the job waits for a busy one; with no thread at all it
            // can never run, so it is cancelled now rather than left hanging.
            if (m_threads.empty()) {
                auto entry = std::move(m_queue.back());
                m_queue.pop_back();
                lock.unlock();
                entry.job(id, true);
            }
        }
    }
    return id;
}

void BlockingPool::worker(std::uint64_t key) {
    t_pool_thread = true;
    std::unique_lock lock(m_mutex);
    while (true) {
        if (!m_queue.empty()) {
            auto entry = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            entry.job(entry.id, false);
            // The job and what it holds are released before the lock is taken again.
            entry = {};
            lock.lock();
            continue;
        }
        if (m_shutting_down) break;
        ++m_idle;
        const bool woken = m_wake.wait_for(lock, m_options.keep_alive, [&] { return !m_queue.empty() || m_shutting_down; });
        --m_idle;
        if (!woken) break;
    }
    // A thread cannot join itself: it leaves its handle to be joined by the next submit or by
    // shutdown. When shutdown has already taken the handle, shutdown joins it.
    if (auto it = m_threads.find(key); it != m_threads.end()) {
        m_finished.push_back(std::move(it->second));
        m_threads.erase(it);
    }
}

void BlockingPool::join_finished() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(m_mutex);
        finished.swap(m_finished);
    }
    for (auto& t : finished) t.join();
}

void BlockingPool::shutdown() {
    std::deque<Entry> cancelled;
    std::map<std::uint64_t, std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_shutting_down = true;
        cancelled.swap(m_queue);
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (auto& entry : cancelled) entry.job(entry.id, true);
    cancelled.clear();
    for (auto& [key, thread] : threads) thread.join();
    join_finished();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(m_mutex);
    return m_threads.size();
}

}  // namespace ombrix::runtime
