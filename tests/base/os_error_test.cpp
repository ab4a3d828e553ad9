/*
 * Checks that os_text gives the system's message for an errno value, followed by the number in
 * parentheses.
 */
#include "base/os_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace ombrix {

TEST(OsText, NamesTheSystemTextAndNumber) {
    EXPECT_EQ(os_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_text(EISDIR), "Is a directory (os error 21)");
    EXPECT_EQ(os_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace ombrix
