#pragma once
// Numbers and failure texts of runtime tasks and blocking jobs.

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.hpp"

namespace ombrix::runtime {

// The next task number: one sequence, starting at 1, shared by blocking jobs and spawned tasks.
std::uint64_t next_task_id();

// The text for a task that ended by throwing: "task {} panicked with message {}" when the
// exception carries a message (a std::exception's what()), else "task {} panicked".
std::string task_failure_text(std::uint64_t id, std::exception_ptr error);

// "task {} was cancelled": the task was dropped before it could finish.
std::string task_cancelled_text(std::uint64_t id);

// text in double quotes, with quotes, backslashes and control characters escaped
// (\" \\ \n \r \t \0, others as \u{hex}); bytes that are not UTF-8 become U+FFFD.
std::string quoted(std::string_view text);

namespace detail {
template <class T>
struct TaskResultOf {
    using type = Result<T>;
};
template <>
struct TaskResultOf<void> {
    using type = Status;
};
// A function that already answers a Result keeps that type: the task's own failure and its
// function's failure are both texts for the user, so one level is enough.
template <class T>
struct TaskResultOf<std::expected<T, std::string>> {
    using type = std::expected<T, std::string>;
};
}  // namespace detail

// What waiting for a task whose body answers T gives.
template <class T>
using TaskResult = typename detail::TaskResultOf<std::remove_cvref_t<T>>::type;

}  // namespace ombrix::runtime
