// The handler runs in signal context: it reads the monotonic clock, sets the default action and raises
// the signal, or arms a timer that sends a signal back when the grace is up; nothing else.

#include "framework/later_signals.hpp"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace ombrix::framework {

namespace {

std::atomic<bool> g_held{false};
std::atomic<std::int64_t> g_grace_ends_ns{0};
// The first further signal that came within the grace, to end the process with once it is up.
std::atomic<int> g_deferred{0};
timer_t g_timer{};
std::atomic<bool> g_have_timer{false};

std::int64_t now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The default action, taken as soon as the handler returns: every ending signal is blocked while it runs.
void end_with(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
}

void on_later_signal(int signal, siginfo_t* info, void*) {
    const int saved = errno;
    if (info && info->si_code == SI_TIMER) {
        // The grace is up, and a signal came within it.
        if (int deferred = g_deferred.load(); deferred != 0) end_with(deferred);
    } else if (now_ns() >= g_grace_ends_ns) {
        end_with(signal);
    } else {
        int none = 0;
        g_deferred.compare_exchange_strong(none, signal);
        if (g_have_timer) {
            itimerspec at{};
            const std::int64_t ends = g_grace_ends_ns.load();
            at.it_value.tv_sec = static_cast<time_t>(ends / 1'000'000'000);
            at.it_value.tv_nsec = static_cast<long>(ends % 1'000'000'000);
            ::timer_settime(g_timer, TIMER_ABSTIME, &at, nullptr);
        }
    }
    errno = saved;
}

}  // namespace

void hold_later_signals(const std::vector<int>& signals, std::chrono::milliseconds grace) {
    if (signals.empty() || g_held.exchange(true)) return;
    g_grace_ends_ns.store(now_ns() + std::chrono::nanoseconds(grace).count());
    // The timer sends the first of the signals; the handler tells it apart by its code. Without a timer,
    // a signal within the grace is only noted, and the exit goes on.
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = signals.front();
    g_have_timer.store(::timer_create(CLOCK_MONOTONIC, &event, &g_timer) == 0);

    struct sigaction action {};
    action.sa_sigaction = &on_later_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : signals) sigaddset(&action.sa_mask, signal);
    for (int signal : signals) ::sigaction(signal, &action, nullptr);
}

bool later_signals_held() { return g_held.load(); }

void release_later_signals() {
    if (!g_held.exchange(false)) return;
    if (g_have_timer.exchange(false)) ::timer_delete(g_timer);
    g_deferred.store(0);
}

}  // namespace ombrix::framework
