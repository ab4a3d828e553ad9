/*
 * Keeps one process-wide pointer to the installed MainThread, through which work is posted and the
 * calling thread checked; the release store and acquire load let a thread that sees the pointer
 * also see the object set up.
 */
#include "base/main_thread.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ombrix {

namespace {
std::atomic<MainThread*> g_main{nullptr};
}

void set_main_thread(MainThread* main) { g_main.store(main, std::memory_order_release); }

MainThread* main_thread() { return g_main.load(std::memory_order_acquire); }

void post_to_main(std::move_only_function<void()> fn) {
    if (auto* main = main_thread()) main->post(std::move(fn));
}

bool on_main_thread() {
    auto* main = main_thread();
    return main && main->is_current();
}

void assert_main_thread() {
    if (!on_main_thread()) {
        std::fputs("ombrix: a main-thread function was called from another thread\n", stderr);
        std::abort();
    }
}

}  // namespace ombrix
