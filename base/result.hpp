#pragma once
// Failures travel as values that carry the exact sentence the user sees.

#include <expected>
#include <string>
#include <utility>

namespace ombrix {

template <class T>
using Result = std::expected<T, std::string>;

// Result of an operation that has no value of its own.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace ombrix

// Evaluates a Result; on failure returns its error from the enclosing function, else yields the value.
// A GCC statement expression, so it can stand inside a larger expression.
#define TRY(...)                                                          \
    ({                                                                    \
        auto ombrix_try_result_ = (__VA_ARGS__);                          \
        if (!ombrix_try_result_) return std::unexpected(std::move(ombrix_try_result_).error()); \
        std::move(ombrix_try_result_).value();                            \
    })

// The same for results without a value.
#define TRY_STATUS(...)                                                   \
    do {                                                                  \
        auto ombrix_try_result_ = (__VA_ARGS__);                          \
        if (!ombrix_try_result_) return std::unexpected(std::move(ombrix_try_result_).error()); \
    } while (false)
