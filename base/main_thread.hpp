#pragma once
// The one way work from other threads reaches the main thread.
// The desktop framework installs a loop-backed implementation at start; console roles and tests may
// install their own. Posted work runs in the order it was posted.

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace ombrix {

class MainThread {
public:
    virtual ~MainThread() = default;
    // Queues fn to run on the main thread after everything posted before it.
    virtual void post(std::move_only_function<void()> fn) = 0;
    // True when the calling thread is the main thread.
    virtual bool is_current() const = 0;
};

// Installs the implementation used by post_to_main; pass nullptr to remove it.
void set_main_thread(MainThread* main);
MainThread* main_thread();

// Queues fn on the main thread. Without an installed main thread, or once its loop has ended, the
// work is dropped (destroyed unrun) at once.
void post_to_main(std::move_only_function<void()> fn);

// True on the main thread (false when none is installed).
bool on_main_thread();

// Aborts when called off the main thread; GTK-facing functions start with it.
void assert_main_thread();

// Runs fn on the main thread and waits for its result. Runs inline when the caller already is the
// main thread, so it can never deadlock on itself. When the main thread drops the work unrun (its
// loop has ended, or none is installed) the wait ends at once with std::future_error
// (broken_promise) instead of lasting for ever.
template <class F>
auto post_and_wait(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (on_main_thread()) return fn();
    // The posted work owns the promise: dropping the work unrun breaks it.
    auto promise = std::make_unique<std::promise<R>>();
    auto future = promise->get_future();
    post_to_main([&fn, promise = std::move(promise)] {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                promise->set_value();
            } else {
                promise->set_value(fn());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future.get();
}

}  // namespace ombrix
