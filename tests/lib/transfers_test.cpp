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

TEST(SftpCancelUpload, ReachesOnlyTheLatestUploadOfAnId) {
    SftpUploads uploads;
    sftp_cancel_upload(uploads, {"never-registered"});
    auto earlier = uploads.start("id");
    auto later = uploads.start("id");
    // The earlier upload ending must not unregister the later one.
    uploads.finish("id", earlier);
    sftp_cancel_upload(uploads, {"id"});
    EXPECT_FALSE(earlier->load());
    EXPECT_TRUE(later->load());
}

TEST(SftpCancelUpload, ChangesNothingOnceTheUploadHasEnded) {
    SftpUploads uploads;
    auto flag = uploads.start("id");
    uploads.finish("id", flag);
    sftp_cancel_upload(uploads, {"id"});
    EXPECT_FALSE(flag->load());
}

}  // namespace
}  // namespace ombrix::files
