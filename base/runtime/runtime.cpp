#include "base/runtime/runtime.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ombrix::runtime {

namespace asio = boost::asio;

namespace {
thread_local Runtime* t_current = nullptr;
}

std::size_t default_worker_count() {
    if (const char* env = std::getenv("OMBRIX_WORKER_THREADS")) {
        const std::string_view text(env);
        std::size_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc{} && end == text.data() + text.size() && value > 0) return value;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

struct Runtime::Impl {
    explicit Impl(Options options)
        : pool(options.blocking),
          workers(options.workers > 0 ? options.workers : default_worker_count()),
          io(static_cast<int>(workers)),
          guard(std::in_place, io.get_executor()) {}

    // The pool is declared before the context so that it is destroyed after it: handlers that the
    // context destroys may still hand jobs to the pool, which then cancels them.
    BlockingPool pool;
    std::size_t workers;
    asio::io_context io;
    // Keeps run() going while there is no work.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> threads;
    bool started = false;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : m_impl(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() {
    stop();
    join();
}

void Runtime::start() {
    if (m_impl->started) return;
    m_impl->started = true;
    try {
        m_impl->threads.reserve(m_impl->workers);
        for (std::size_t i = 0; i < m_impl->workers; ++i) {
            m_impl->threads.emplace_back([this] {
                t_current = this;
                m_impl->io.run();
                t_current = nullptr;
            });
        }
    } catch (const std::exception& error) {
        // The threads that did start are ended again: an exception must not leave them joinable.
        m_impl->io.stop();
        for (auto& t : m_impl->threads) t.join();
        m_impl->threads.clear();
        throw StartFailure(std::string("failed to start the async runtime: ") + error.what());
    }
}

void Runtime::serve_here() {
    struct Current {
        explicit Current(Runtime* runtime) { t_current = runtime; }
        ~Current() { t_current = nullptr; }
    } current(this);
    m_impl->io.run();
}

void Runtime::stop() { m_impl->io.stop(); }

void Runtime::join() {
    if (t_current == this) {
        std::fputs("ombrix: the runtime was joined from one of its own workers\n", stderr);
        std::abort();
    }
    // Without the guard, workers that were not stopped end once no work is left.
    m_impl->guard.reset();
    for (auto& t : m_impl->threads) t.join();
    m_impl->threads.clear();
    m_impl->pool.shutdown();
}

asio::io_context& Runtime::io() { return m_impl->io; }

BlockingPool& Runtime::blocking_pool() { return m_impl->pool; }

std::size_t Runtime::worker_count() const { return m_impl->workers; }

Runtime* Runtime::current() { return t_current; }

}  // namespace ombrix::runtime
