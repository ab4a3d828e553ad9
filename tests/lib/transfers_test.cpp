#include "src/lib/transfers.hpp"

#include <gtest/gtest.h>

namespace ombrix::files {
namespace {

TEST(CancelRobotDownload, SetsTheFlagThatTheNextDownloadClears) {
    CancelDownload cancel;
    cancel_robot_download(cancel);
    EXPECT_TRUE(cancel.cancelled());
    cancel.begin();
    EXPECT_FALSE(cancel.cancelled());
}

}  // namespace
}  // namespace ombrix::files
