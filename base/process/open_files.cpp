#include "base/process/open_files.hpp"

#include <algorithm>
#include <atomic>

namespace ombrix::process {

namespace {

// RLIM_INFINITY where nothing was replaced; set once, before the program starts any child.
std::atomic<rlim_t> g_replaced{RLIM_INFINITY};
std::atomic<rlim_t> g_raised{RLIM_INFINITY};

}  // namespace

std::optional<rlim_t> raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
    rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return before;
    g_replaced.store(before);
    g_raised.store(limit.rlim_cur);
    return limit.rlim_cur;
}

std::optional<rlim_t> replaced_open_file_limit() {
    rlim_t replaced = g_replaced.load();
    if (replaced == RLIM_INFINITY) return std::nullopt;
    return replaced;
}

void give_back_open_file_limit(pid_t child) {
    auto replaced = replaced_open_file_limit();
    if (!replaced) return;
    struct rlimit limit {};
    if (::prlimit(child, RLIMIT_NOFILE, nullptr, &limit) != 0) return;
    // Only a child that still has the limit it inherited: one that has set its own keeps it.
    if (limit.rlim_cur != g_raised.load()) return;
    limit.rlim_cur = std::min(*replaced, limit.rlim_max);
    (void)::prlimit(child, RLIMIT_NOFILE, &limit, nullptr);
}

}  // namespace ombrix::process
