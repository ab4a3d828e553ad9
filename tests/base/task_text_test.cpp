/*
 * Checks the texts that describe a failed or cancelled task. The message of a thrown
 * std::exception is quoted and escaped, and a failure without one names only the task number.
 */
#include "base/runtime/task.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace ombrix::runtime {

TEST(TaskText, QuotesTheFailureMessageWithItsSpecialCharactersEscaped) {
    struct Case {
        std::string message, text;
    };
    const Case cases[] = {
        {"disk on fire", R"(task 7 panicked with message "disk on fire")"},
        {"", R"(task 7 panicked with message "")"},
        {"say \"hi\"\\now", R"(task 7 panicked with message "say \"hi\"\\now")"},
        {"line\none\tcol\r", R"(task 7 panicked with message "line\none\tcol\r")"},
        {"bell\x07", R"(task 7 panicked with message "bell\u{7}")"},
        {"del\x7F c1\xC2\x85", R"(task 7 panicked with message "del\u{7f} c1\u{85}")"},
        {"caf\xC3\xA9 it's", R"(task 7 panicked with message "café it's")"},
        {"bad\xFF", "task 7 panicked with message \"bad\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(task_failure_text(7, std::make_exception_ptr(std::runtime_error(c.message))), c.text);
    }
}

// The explicit length 3 keeps the NUL and the b, as a view built from the bare literal would end
// at the NUL.
TEST(TaskText, QuotesNulCharacters) { EXPECT_EQ(quoted(std::string_view("a\0b", 3)), R"("a\0b")"); }

TEST(TaskText, NamesOnlyTheTaskWhenTheFailureCarriesNoMessage) {
    EXPECT_EQ(task_failure_text(3, std::make_exception_ptr(42)), "task 3 panicked");
    EXPECT_EQ(task_failure_text(3, nullptr), "task 3 panicked");
    EXPECT_EQ(task_cancelled_text(12), "task 12 was cancelled");
}

TEST(TaskText, NumbersIncrease) {
    const auto first = next_task_id();
    EXPECT_GT(first, 0u);
    EXPECT_GT(next_task_id(), first);
}

}  // namespace ombrix::runtime
