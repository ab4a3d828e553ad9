// Files that a user names: opened only when they are regular files, and without waiting, so that a FIFO
// or a device is refused at once and left as it was; and replaced whole or not at all, so that a write
// that fails (a full disk) leaves the old file byte for byte and no new name behind.

#include "base/folders/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/os_error.hpp"
#include "tests/support/limits.hpp"
#include "tests/support/special_files.hpp"

namespace ombrix::folders {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotRegular = "Invalid argument (os error 22)";
constexpr std::string_view kFolder = "Is a directory (os error 21)";
constexpr std::string_view kFull = "No space left on device (os error 28)";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class RegularFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ombrix-regular-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
    }
    void TearDown() override { fs::remove_all(m_folder); }

    std::string path(const std::string& name) const { return (m_folder / name).string(); }

    static void write(const std::string& file, const std::string& text, mode_t mode = 0644) {
        UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        ASSERT_TRUE(fd);
        ASSERT_TRUE(write_all(fd.get(), text));
        ASSERT_EQ(::fchmod(fd.get(), mode), 0);
    }
    static std::string read(const std::string& file) {
        auto text = read_file(file);
        return text ? *text : "(" + text.error() + ")";
    }
    static mode_t mode_of(const std::string& file) {
        struct stat info {};
        return ::lstat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }
    // The names in the folder, sorted: a temporary name left behind shows here.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(m_folder)) found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    }

    fs::path m_folder;
};

// Runs the call on a thread of its own, so that a FIFO that holds it fails the test instead of hanging it:
// the FIFO's other end is opened then, which lets the call go.
template <class F>
auto bounded(const std::string& fifo, F call) {
    auto running = std::async(std::launch::async, call);
    if (running.wait_for(testing::kWorkLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the call waited on " << fifo;
        test_files::free_fifo_writer(fifo);
        UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    return running.get();
}

TEST_F(RegularFiles, OnlyARegularFileIsOpenedAndNothingElseMakesTheOpenWait) {
    test_files::for_each_special_kind(m_folder.string(), [](const test_files::SpecialKind& kind, const std::string& at) {
        for (int flags : {O_RDONLY, O_RDWR, O_WRONLY | O_APPEND, O_WRONLY | O_CREAT | O_TRUNC}) {
            auto opened = bounded(at, [&] { return open_regular(AT_FDCWD, at, flags, 0600); });
            ASSERT_FALSE(opened) << "flags " << flags;
            EXPECT_EQ(opened.error(), kind.refused) << "flags " << flags;
        }
    });

    // A regular file is opened as usual: its size as it was, reads and writes that wait for the disk.
    write(path("file"), "twelve bytes");
    auto opened = open_regular(AT_FDCWD, path("file"), O_RDWR);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->size, 12u);
    EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(RegularFiles, AReadOfAFileTakesNoMoreThanItHeldWhenOpened) {
    write(path("file"), "0123456789");
    EXPECT_EQ(read_file(path("file"), 4), "0123");
    EXPECT_EQ(read_file(path("file")), "0123456789");
    // /dev/zero would never end.
    ASSERT_EQ(::symlink("/dev/zero", path("zero").c_str()), 0);
    EXPECT_EQ(read_file(path("zero")).error(), kNotRegular);
}

// A writer that writes part of the content and then fails as a full disk makes it fail.
Status fails_after(std::string_view part, int fd) {
    TRY_STATUS(write_all(fd, part));
    return fail(std::string(kFull));
}

TEST_F(RegularFiles, AReplacementThatFailsLeavesTheOldFileAsItWasAndNoNewName) {
    const std::string old_content(10000, 'o');
    write(path("ombrix.json"), old_content, 0640);
    struct Case {
        const char* what;
        FileWriter write;
    };
    const Case cases[] = {
        {"nothing written", [](int fd) { return fails_after("", fd); }},
        {"a part written", [](int fd) { return fails_after(std::string(4096, 'n'), fd); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto existing : {Existing::Replace, Existing::Fail}) {
            for (const char* name : {"ombrix.json", "new.json"}) {
                auto replaced = replace_file(path(name), c.write, {.existing = existing});
                ASSERT_FALSE(replaced);
                const bool taken = existing == Existing::Fail && std::string_view(name) == "ombrix.json";
                EXPECT_EQ(replaced.error(), taken ? os_text(EEXIST) : std::string(kFull));
            }
        }
        EXPECT_EQ(read(path("ombrix.json")), old_content);
        EXPECT_EQ(mode_of(path("ombrix.json")), 0640u);
        EXPECT_EQ(names(), std::vector<std::string>{"ombrix.json"});
    }
    // A writer that throws (an encoder out of memory) leaves no more behind.
    EXPECT_THROW((void)replace_file(path("ombrix.json"), [](int) -> Status { throw std::bad_alloc(); }, {}), std::bad_alloc);
    EXPECT_EQ(read(path("ombrix.json")), old_content);
    EXPECT_EQ(names(), std::vector<std::string>{"ombrix.json"});
}

TEST_F(RegularFiles, AReplacementKeepsTheOldPermissionsAndANewFileGetsTheUsualOnes) {
    write(path("secret.json"), "a much longer old content", 0600);
    write(path("shared.json"), "old", 0664);
    for (const char* name : {"secret.json", "shared.json", "new.json"})
        ASSERT_TRUE(replace_file(path(name), as_bytes("new"), {})) << name;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode_of(path("secret.json")), 0600u);
    EXPECT_EQ(mode_of(path("shared.json")), 0664u);
    EXPECT_EQ(mode_of(path("new.json")), 0666u & ~mask);
    for (const char* name : {"secret.json", "shared.json", "new.json"}) EXPECT_EQ(read(path(name)), "new") << name;
    EXPECT_EQ(names(), (std::vector<std::string>{"new.json", "secret.json", "shared.json"}));

    // The program's own files are exactly owner-only, whatever they were.
    ASSERT_TRUE(replace_atomically(path("shared.json"), "own"));
    EXPECT_EQ(mode_of(path("shared.json")), 0600u);
}

TEST_F(RegularFiles, ALinkLeadsToTheFileReplacedOrIsReplacedItself) {
    fs::create_directory(m_folder / "elsewhere");
    write(path("elsewhere/target"), "old target");
    ASSERT_EQ(::symlink("elsewhere/target", path("link").c_str()), 0);
    ASSERT_EQ(::symlink("link", path("link-to-link").c_str()), 0);
    ASSERT_EQ(::symlink("elsewhere/absent", path("dangling").c_str()), 0);

    // Followed, through a chain too: the link stays, the file it leads to has the content.
    ASSERT_TRUE(replace_file(path("link-to-link"), as_bytes("through"), {.links = Links::Follow}));
    EXPECT_EQ(test_files::kind_at(path("link-to-link")), S_IFLNK);
    EXPECT_EQ(test_files::kind_at(path("link")), S_IFLNK);
    EXPECT_EQ(read(path("elsewhere/target")), "through");
    // A link that leads nowhere yet gets the file where it leads, as an open that creates would.
    ASSERT_TRUE(replace_file(path("dangling"), as_bytes("made"), {.links = Links::Follow}));
    EXPECT_EQ(read(path("elsewhere/absent")), "made");

    // Replaced itself: the file it led to keeps its content.
    ASSERT_TRUE(replace_file(path("link"), as_bytes("own"), {.links = Links::Replace}));
    EXPECT_EQ(test_files::kind_at(path("link")), S_IFREG);
    EXPECT_EQ(read(path("link")), "own");
    EXPECT_EQ(read(path("elsewhere/target")), "through");
}

TEST_F(RegularFiles, ANewNameIsNeverPutOverOneThatIsTaken) {
    write(path("ombrix.jsonc"), "first");
    ASSERT_EQ(::symlink("nowhere", path("link").c_str()), 0);
    for (const char* name : {"ombrix.jsonc", "link"}) {
        SCOPED_TRACE(name);
        auto replaced = replace_file(path(name), as_bytes("second"), {.existing = Existing::Fail});
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error(), os_text(EEXIST));
    }
    EXPECT_EQ(read(path("ombrix.jsonc")), "first");
    EXPECT_FALSE(fs::exists(m_folder / "nowhere"));
    ASSERT_TRUE(replace_file(path("fresh"), as_bytes(""), {.existing = Existing::Fail}));
    EXPECT_EQ(read(path("fresh")), "");
    EXPECT_EQ(names(), (std::vector<std::string>{"fresh", "link", "ombrix.jsonc"}));
}

TEST_F(RegularFiles, WhatIsNoRegularFileIsNeverReplacedOrWrittenInto) {
    test_files::for_each_special_kind(m_folder.string(), [](const test_files::SpecialKind& kind, const std::string& at) {
        bool wrote = false;
        auto replaced = bounded(at, [&] {
            return replace_file(at, [&](int fd) { wrote = true; return write_all(fd, "x"); }, {.links = Links::Follow});
        });
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error(), kind.refused);
        EXPECT_FALSE(wrote) << "the content was written before the target was judged";
    });
    // Only what was made is there: no temporary name was left.
    for (const auto& name : names()) EXPECT_TRUE(name.starts_with("special-")) << name;
    EXPECT_EQ(replace_file(path("missing/file"), as_bytes("x"), {}).error(), os_text(ENOENT));
    EXPECT_EQ(replace_file(path("special-6") + "/", as_bytes("x"), {}).error(), kFolder);
}

}  // namespace
}  // namespace ombrix::folders
