/*
 * Checks that a cancel sets a flag and that begin() clears it, so it cannot outlast its download.
 */
#include "src/app/transfers.hpp"

#include <gtest/gtest.h>

namespace ombrix::app {
namespace {

TEST(CancelRobotDownload, SetsTheFlagThatTheNextDownloadClears) {
    CancelDownload cancel;
    cancel_robot_download(cancel);
    EXPECT_TRUE(cancel.cancelled());
    cancel.begin();
    EXPECT_FALSE(cancel.cancelled());
}

}  // namespace
}  // namespace ombrix::app
