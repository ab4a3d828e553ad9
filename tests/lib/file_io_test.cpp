// The files that commands write where a page or an agent says: only a regular file, or a new one, is
// written or replaced; a FIFO, a device node, a socket or a folder is refused at once and left as it was.
#include "src/lib/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "tests/lib/support.hpp"
#include "tests/support/special_files.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::files {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::read_text;
using test_support::write_text;

constexpr std::string_view kNotRegular = "Invalid argument (os error 22)";

// Runs the open on a thread of its own, so that a FIFO that holds it shows as a failure of the test.
Result<UniqueFd> open_bounded(const std::string& path, int flags) {
    auto opening = std::async(std::launch::async, [path, flags] { return open_for_writing(AT_FDCWD, path, flags, 0666); });
    if (opening.wait_for(ombrix::testing::kWorkLimit) == std::future_status::ready) return opening.get();
    ADD_FAILURE() << "the open of " << path << " waited";
    test_files::free_fifo_writer(path);
    return opening.get();
}

TEST(OpenForWriting, RefusesWhatIsNoRegularFileAtOnceAndLeavesItAsItWas) {
    TempDir dir;
    test_files::for_each_special_kind(dir.path().string(), [](const test_files::SpecialKind& kind, const std::string& path) {
        for (int flags : {O_CREAT | O_TRUNC, O_CREAT, O_TRUNC}) {
            auto opened = open_bounded(path, flags);
            ASSERT_FALSE(opened) << "flags " << flags;
            EXPECT_EQ(opened.error(), kind.refused);
        }
    });
}

TEST(OpenForWriting, RefusesAFifoThatHasAReaderWithoutWritingIntoIt) {
    TempDir dir;
    auto path = dir / "fifo";
    ASSERT_TRUE(test_files::make_fifo(path));
    UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    EXPECT_EQ(replace_file(path, as_bytes("picture"), {}).error(), kNotRegular);
    char byte;
    EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "bytes reached the reader";
}

TEST(OpenForWriting, WritesARegularFileThroughALinkAndWaitsForItsWritesAsUsual) {
    TempDir dir;
    auto target = dir / "target.png", link = dir / "link.png";
    write_text(target, "an older picture");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto opened = open_bounded(link, O_CREAT | O_TRUNC);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(write_all(opened->get(), as_bytes("new")));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(test_files::kind_at(link), S_IFLNK);
}

TEST(CheckReplaceable, AdmitsNothingARegularFileOrALinkAndRefusesTheRest) {
    TempDir dir;
    write_text(dir / "file", "x");
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    for (const char* name : {"file", "link", "dangling", "absent", "absent/below"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(check_replaceable(dir / name));
    }
    test_files::for_each_special_kind(dir.path().string(), [](const test_files::SpecialKind& kind, const std::string& path) {
        // A link, to a FIFO or a device, is replaced itself, as any link is.
        if (test_files::kind_at(path) == S_IFLNK) EXPECT_TRUE(check_replaceable(path));
        else EXPECT_EQ(check_replaceable(path).error(), kind.refused);
    });
}

}  // namespace
}  // namespace ombrix::files
