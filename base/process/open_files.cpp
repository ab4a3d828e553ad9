/*
 * Raises the soft descriptor limit of this process and keeps the replaced value in one atomic,
 * from which the limits for children are later worked out.
 */
#include "base/process/open_files.hpp"

#include <algorithm>
#include <atomic>

namespace ombrix::process {

namespace {

// RLIM_INFINITY where nothing was replaced; set once, before the program starts any child.
std::atomic<rlim_t> g_replaced{RLIM_INFINITY};

}  // namespace

std::optional<rlim_t> raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    // Nothing is replaced here, so g_replaced keeps RLIM_INFINITY and children simply inherit the
    // limit.
    if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
    rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return before;
    g_replaced.store(before);
    return limit.rlim_cur;
}

std::optional<rlim_t> replaced_open_file_limit() {
    rlim_t replaced = g_replaced.load();
    if (replaced == RLIM_INFINITY) return std::nullopt;
    return replaced;
}

std::optional<struct rlimit> open_file_limit_for_children() {
    auto replaced = replaced_open_file_limit();
    if (!replaced) return std::nullopt;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    // setrlimit refuses a soft limit above the hard one: with 1024 replaced and a hard limit since
    // lowered to 512, this gives 512.
    limit.rlim_cur = std::min(*replaced, limit.rlim_max);
    return limit;
}

}  // namespace ombrix::process
