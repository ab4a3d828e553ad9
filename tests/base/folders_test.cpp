/*
 * Checks where the folder functions place configuration, data, cache, documents, temporary and
 * runtime files, and how the file helpers create, replace, read and lock files. The lookups depend
 * on environment variables, so a test sets these through EnvironmentScope, calls the function and
 * compares the path; the scope's destructor restores them. Tests that touch the disk mostly work
 * in a folder of their own from FolderTest. The environment and the file mode mask belong to the
 * whole process, so these tests must not run side by side on threads of one process.
 */
#include "base/folders/files.hpp"
#include "base/folders/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

namespace ombrix::folders {
namespace {

namespace fs = std::filesystem;

// Sets or removes environment variables for one test and puts the old values back afterwards.
class EnvironmentScope {
public:
    // Returns the scope itself so that calls can be chained. An empty string sets the variable to
    // an empty value, while nullopt removes it; the tests rely on that difference.
    EnvironmentScope& set(const std::string& name, std::optional<std::string> value) {
        // Only the first change of a name saves its value. A test may set the same variable
        // several times, and a later save would record the test's own value as the old one.
        if (!m_saved.contains(name)) {
            const char* old = std::getenv(name.c_str());
            // The text is copied because the pointer from getenv may no longer be valid after the
            // setenv or unsetenv below.
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
        return *this;
    }
    ~EnvironmentScope() {
        for (const auto& [name, value] : m_saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    // The value each changed variable had before the first set; nullopt means it did not exist and
    // is removed again at the end.
    std::map<std::string, std::optional<std::string>> m_saved;
};

// Gives each test an empty folder named after the process and the test, so that test processes
// running at the same time do not share files. It is removed before use as well as after, since an
// earlier process with the same number may have ended without TearDown.
class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = fs::temp_directory_path() /
                   ("ombrix-folders-test-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    // The stream is a temporary, so the file is flushed and closed before this returns and the
    // code under test sees the whole text.
    void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
    std::string read(const fs::path& file) {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // Uses lstat, so a link would report its own mode and not its target's. The mask drops the
    // file type but keeps the set-user, set-group and sticky bits, so a comparison with 0700 also
    // shows that none of those is set.
    mode_t mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }

    fs::path m_folder;
};

TEST(AppFolders, FollowTheVariablesOrFallBackBelowHome) {
    struct Case {
        std::optional<std::string> value;
        fs::path config, data, cache;
    } cases[] = {
        {std::nullopt, "/home/u/.config/studio.ombrix", "/home/u/.local/share/studio.ombrix",
         "/home/u/.cache/studio.ombrix"},
        {"/x", "/x/studio.ombrix", "/x/studio.ombrix", "/x/studio.ombrix"},
        // Empty and relative values are not valid base folders and are ignored.
        {"", "/home/u/.config/studio.ombrix", "/home/u/.local/share/studio.ombrix", "/home/u/.cache/studio.ombrix"},
        {"relative/dir", "/home/u/.config/studio.ombrix", "/home/u/.local/share/studio.ombrix",
         "/home/u/.cache/studio.ombrix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        // Declared inside the loop, so each case starts again from the process's real environment.
        EnvironmentScope env;
        env.set("HOME", "/home/u")
            .set("XDG_CONFIG_HOME", c.value)
            .set("XDG_DATA_HOME", c.value)
            .set("XDG_CACHE_HOME", c.value);
        EXPECT_EQ(config_folder().value(), c.config);
        EXPECT_EQ(data_folder().value(), c.data);
        EXPECT_EQ(cache_folder().value(), c.cache);
    }
}

// Without HOME the account entry names the home, unless a test has put its own in place of the account's.
TEST(AppFolders, FindHomeInTheAccountEntryWithoutHome) {
    passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // The path members copy pw_dir here, before the calls below can overwrite the static storage
    // that getpwuid returns. A test home counts only when it is absolute: relative and empty
    // values lead back to the account's folder.
    struct Case {
        std::optional<std::string> test_home;
        fs::path expected;
    } cases[] = {{std::nullopt, entry->pw_dir}, {"/test/home", "/test/home"}, {"relative", entry->pw_dir}, {"", entry->pw_dir}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test_home.value_or("(unset)"));
        EnvironmentScope env;
        // XDG_CONFIG_HOME has to go as well, because it would take precedence and config_folder
        // would then say nothing about the home.
        env.set("HOME", std::nullopt).set("XDG_CONFIG_HOME", std::nullopt).set(kTestHomeVariable, c.test_home);
        EXPECT_EQ(home_folder().value(), c.expected);
        EXPECT_EQ(config_folder().value(), c.expected / ".config/studio.ombrix");
    }
}

TEST_F(FolderTest, DocumentsComeFromTheVariableTheUserDirsFileOrHome) {
    // The variable wins if it is absolute, then the entry in user-dirs.dirs, then Documents below
    // the home. Commented lines and other keys in the file are passed over, $HOME is replaced by
    // the home, and a backslash before a quote is removed.
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        std::optional<std::string> user_dirs;
        fs::path expected;
    } cases[] = {
        {"variable wins", "/docs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", "/docs"},
        {"home-relative entry", std::nullopt,
         "# XDG_DOCUMENTS_DIR=\"$HOME/Commented\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n",
         "/home/u/Papers"},
        {"absolute entry with escapes", std::nullopt, "XDG_DOCUMENTS_DIR=\"/srv/my \\\"docs\\\"\"\n",
         "/srv/my \"docs\""},
        {"entry naming home itself", std::nullopt, "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "/home/u"},
        {"unusable entry", std::nullopt, "XDG_DOCUMENTS_DIR=\"relative\"\n", "/home/u/Documents"},
        {"no file", std::nullopt, std::nullopt, "/home/u/Documents"},
        {"relative variable", "docs", std::nullopt, "/home/u/Documents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case without user_dirs must find no file, so the one written for the case before it is
        // removed.
        fs::remove(m_folder / "user-dirs.dirs");
        if (c.user_dirs) write(m_folder / "user-dirs.dirs", *c.user_dirs);
        EnvironmentScope env;
        // The user-dirs.dirs file is looked up in the configuration base folder, so pointing that
        // at the test's folder keeps the user's real file out of the result.
        env.set("HOME", "/home/u").set("XDG_CONFIG_HOME", m_folder.string()).set("XDG_DOCUMENTS_DIR", c.variable);
        // Paths are compared element by element, and a trailing slash counts as one more. The
        // entry $HOME/ must therefore come back as /home/u without its slash.
        EXPECT_EQ(documents_folder().value(), c.expected);
    }
}

TEST(AppFolders, TemporaryFolderIsTmpdirWhenAbsoluteElseTmp) {
    struct Case {
        std::optional<std::string> value;
        fs::path expected;
    } cases[] = {{std::nullopt, "/tmp"}, {"/var/tmp/x", "/var/tmp/x"}, {"", "/tmp"}, {"rel", "/tmp"}};
    for (const auto& [value, expected] : cases) {
        EnvironmentScope env;
        env.set("TMPDIR", value);
        EXPECT_EQ(temporary_folder(), expected);
    }
}

TEST_F(FolderTest, RuntimeFolderIsCreatedPrivateOnce) {
    fs::path folder = m_folder / "run";
    EnvironmentScope env;
    env.set("OMBRIX_RUNTIME_DIR", folder.string());
    ::mode_t old_mask = ::umask(0);
    // With a mask of 0 nothing is taken from the mode requested at creation, so 0700 must come
    // from runtime_folder itself. The old mask is put back before the assertions, since a failing
    // ASSERT leaves the test at once.
    auto created = runtime_folder();
    ::umask(old_mask);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(*created, folder);
    EXPECT_EQ(mode_of(folder), 0700u);
    // Found again as it is.
    EXPECT_EQ(runtime_folder().value(), folder);
}

TEST_F(FolderTest, RuntimeFolderRefusesWhatIsNotPrivate) {
    // The modes are set by chmod after creation, because those given at creation are reduced by
    // the process's mask.
    fs::create_directory(m_folder / "open");
    ::chmod((m_folder / "open").c_str(), 0755);
    // The link's target is itself a private folder with mode 0700, so being a link is the only
    // reason left to refuse that case.
    fs::create_directory(m_folder / "target");
    ::chmod((m_folder / "target").c_str(), 0700);
    fs::create_directory_symlink(m_folder / "target", m_folder / "link");
    write(m_folder / "file", "");
    struct Case {
        const char* name;
        std::string why;
    } cases[] = {
        {"open", "its mode is 0755, not 0700"},
        {"link", "it is a link"},
        {"file", "it isn't a folder"},
    };
    for (const auto& [name, why] : cases) {
        SCOPED_TRACE(name);
        EnvironmentScope env;
        env.set("OMBRIX_RUNTIME_DIR", (m_folder / name).string());
        auto result = runtime_folder();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "The folder " + (m_folder / name).string() + " isn't private to this user: " + why);
    }
    // Giving a folder to another user needs privileges, so this case runs only as root. Its mode
    // is 0700, which leaves the owner as the only reason for the refusal.
    if (::geteuid() == 0) {
        fs::create_directory(m_folder / "foreign");
        ::chmod((m_folder / "foreign").c_str(), 0700);
        ASSERT_EQ(::chown((m_folder / "foreign").c_str(), 65534, 65534), 0);
        // The temporary scope lives until the end of the whole statement, so the variable is set
        // while runtime_folder runs and restored before the result is checked.
        auto result = (EnvironmentScope().set("OMBRIX_RUNTIME_DIR", (m_folder / "foreign").string()), runtime_folder());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  "The folder " + (m_folder / "foreign").string() + " isn't private to this user: it belongs to user 65534");
    }
}

TEST(RuntimeFolder, IsTheSameForAStrippedEnvironment) {
    EnvironmentScope env;
    env.set("OMBRIX_RUNTIME_DIR", std::nullopt);
    auto full = runtime_folder();
    ASSERT_TRUE(full) << full.error();
    // Another session folder name, no home and a different temporary folder: none of these may
    // change the answer, or two processes of one user would not meet.
    env.set("XDG_RUNTIME_DIR", "/somewhere/else").set("HOME", std::nullopt).set("TMPDIR", "/var/tmp");
    auto stripped = runtime_folder();
    ASSERT_TRUE(stripped) << stripped.error();
    EXPECT_EQ(*stripped, *full);
    auto fixed = fixed_runtime_folder();
    ASSERT_TRUE(fixed) << fixed.error();
    // Either no session folder was in use and both calls gave the fixed folder, or the fixed
    // folder must hold the link that led the second call to the same place.
    EXPECT_TRUE(*full == *fixed || fs::is_symlink(*fixed / kMeetingPointer)) << *full;
}

// The session's folder (XDG_RUNTIME_DIR) is used when it is private, and a process started without the
// variable comes to it too; once it is gone, the fixed folder is used again. A name another user took
// in the temporary folder plays no part.
TEST_F(FolderTest, TheSessionFolderIsWhereEveryProcessMeets) {
    EnvironmentScope env;
    env.set("OMBRIX_RUNTIME_DIR", std::nullopt).set("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path taken = "/tmp/studio.ombrix-" + std::to_string(::geteuid());
    bool took = false;
    // As root, the name is taken on behalf of another user. A folder that already exists makes
    // mkdir fail and is left alone, and took then stays false.
    if (::geteuid() == 0 && ::mkdir(taken.c_str(), 0700) == 0) {
        took = ::chown(taken.c_str(), 65534, 65534) == 0;
    }
    // A destructor does the removal so that it also happens when an ASSERT ends the test early. It
    // acts only on a folder this test has made, and rmdir removes it only if it is empty.
    struct Cleanup {
        fs::path taken;
        bool took;
        ~Cleanup() {
            if (took) ::rmdir(taken.c_str());
        }
    } cleanup{taken, took};

    auto fixed = runtime_folder();
    ASSERT_TRUE(fixed) << fixed.error();
    EXPECT_NE(*fixed, taken);
    const fs::path session = m_folder / "session";
    ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
    // Open to others, it is not used.
    ::chmod(session.c_str(), 0755);
    env.set("XDG_RUNTIME_DIR", session.string());
    EXPECT_EQ(runtime_folder().value(), *fixed);
    ::chmod(session.c_str(), 0700);
    // Now that the folder is private it is accepted, and this call also records it in the fixed
    // folder. The next lookup, without the variable, depends on that record.
    EXPECT_EQ(runtime_folder().value(), session);
    env.set("XDG_RUNTIME_DIR", std::nullopt).set("HOME", std::nullopt);
    EXPECT_EQ(runtime_folder().value(), session) << "a process without the variable did not find the session's folder";
    fs::remove_all(session);
    // The recorded link now points to nothing, so the lookup falls back to the fixed folder and
    // removes the link. The is_symlink check below looks at the link itself, so a dangling one
    // left behind would still be noticed.
    EXPECT_EQ(runtime_folder().value(), *fixed);
    EXPECT_FALSE(fs::is_symlink(*fixed / kMeetingPointer));
}

// A test's own home holds the fixed runtime folder, so the link that records a session's folder is
// never the one the user's real processes (or other tests) read: what one test home records, another
// does not see.
TEST_F(FolderTest, ATestHomeHoldsItsOwnFixedRuntimeFolder) {
    const fs::path first = m_folder / "first", second = m_folder / "second", session = m_folder / "session";
    // The session folder needs mode 0700 or runtime_folder would not use it. A plain mkdir with
    // that mode gives it nothing for other users, whatever the mask.
    for (const auto& folder : {first, second, session}) ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    EnvironmentScope env;
    env.set("OMBRIX_RUNTIME_DIR", std::nullopt).set("HOME", std::nullopt).set(kTestHomeVariable, first.string());
    auto fixed = fixed_runtime_folder();
    ASSERT_TRUE(fixed) << fixed.error();
    EXPECT_EQ(*fixed, first / ".cache/studio.ombrix-runtime");
    EXPECT_EQ(mode_of(*fixed), 0700u);

    // Using the session folder while the first test home is set writes the link below that home.
    env.set("XDG_RUNTIME_DIR", session.string());
    EXPECT_EQ(runtime_folder().value(), session);
    EXPECT_EQ(fs::read_symlink(first / ".cache/studio.ombrix-runtime" / kMeetingPointer), session);

    // The second home has no link, so its own fixed folder is the answer. Back with the first
    // home, the link written above leads to the session again, although the variable is still
    // unset.
    env.set("XDG_RUNTIME_DIR", std::nullopt).set(kTestHomeVariable, second.string());
    EXPECT_EQ(runtime_folder().value(), second / ".cache/studio.ombrix-runtime");
    env.set(kTestHomeVariable, first.string());
    EXPECT_EQ(runtime_folder().value(), session);
}

TEST_F(FolderTest, OwnerOnlyFilesAreNewAndNeverFollowLinks) {
    auto file = create_owner_only(m_folder / "secret");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(mode_of(m_folder / "secret"), 0600u);

    // The file must be new: an existing one is refused even though it belongs to the same user and
    // has the right mode.
    auto again = create_owner_only(m_folder / "secret");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "File exists (os error 17)");

    // A link planted at the name, even a dangling one, is refused and its target is not created.
    fs::create_symlink(m_folder / "planted-target", m_folder / "planted");
    auto planted = create_owner_only(m_folder / "planted");
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error(), "File exists (os error 17)");
    EXPECT_FALSE(fs::exists(m_folder / "planted-target"));
}

TEST_F(FolderTest, AtomicReplaceWritesTheWholeContentAndLeavesNoTemporary) {
    fs::path target = m_folder / "settings.json";
    // The old text is longer on purpose. Writing three bytes over it in place would leave "new
    // content that is longer", which the comparison below would catch.
    write(target, "old content that is longer");
    ASSERT_TRUE(replace_atomically(target, "new"));
    EXPECT_EQ(read(target), "new");
    // The old file got its mode from the stream and the process's mask; the replaced one must be
    // 0600 regardless.
    EXPECT_EQ(mode_of(target), 0600u);
    ASSERT_TRUE(replace_atomically(m_folder / "fresh", std::string(100000, 'x')));
    EXPECT_EQ(read(m_folder / "fresh").size(), 100000u);

    // A folder in the target's place cannot be replaced by a file; the temporary is removed again.
    fs::create_directory(m_folder / "taken");
    auto refused = replace_atomically(m_folder / "taken", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Is a directory (os error 21)");
    // Counting the entries shows whether a temporary is left in this folder: one from any of the
    // three calls above would make it more than 3.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(m_folder)) ++entries;
    EXPECT_EQ(entries, 3);  // settings.json, fresh, taken

    // Missing parent folders are not created; the system's error is passed on.
    auto missing = replace_atomically(m_folder / "no" / "such", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(FolderTest, ReadingAFileGivesItsBytesUpToTheLimitOrTheOsText) {
    // Longer than one read of the loop.
    std::string content(100000, 'x');
    // The ending differs from the rest, so a lost or repeated last part shows in the content and
    // not just in the length.
    content += "end";
    write(m_folder / "long", content);
    EXPECT_EQ(read_file(m_folder / "long"), content);
    // A limit cuts the result and is no error: of 100003 bytes the first 70000 come back, with no
    // sign that more followed.
    EXPECT_EQ(read_file(m_folder / "long", 70000), content.substr(0, 70000));
    write(m_folder / "empty", "");
    EXPECT_EQ(read_file(m_folder / "empty"), "");
    EXPECT_EQ(read_file(m_folder / "missing").error(), "No such file or directory (os error 2)");
    // On Linux a folder can be opened for reading and fails only at the first read, so an error at
    // that later step has to be reported too.
    EXPECT_EQ(read_file(m_folder).error(), "Is a directory (os error 21)");
}

TEST_F(FolderTest, FileLockIsExclusiveUntilReleased) {
    fs::path file = m_folder / "log-sync.lock";
    // The result has two layers: an error when the file cannot be opened or locked, and otherwise
    // an optional that is empty while someone else holds the lock.
    auto first = FileLock::try_acquire(file);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(mode_of(file), 0600u);

    // Another open of the same file, as another process would make, does not get it.
    auto second = FileLock::try_acquire(file);
    // Being refused is a normal answer, so the outer result succeeds. Both attempts come from one
    // process, so the lock must belong to the open file; one owned by the process would be granted
    // twice.
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());

    // Destroying the held lock releases it, and the third attempt then succeeds on the same path.
    first->reset();
    auto third = FileLock::try_acquire(file);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->has_value());

    fs::create_symlink(file, m_folder / "lock-link");
    // The third lock is still held, yet this is an error and not an empty optional: the link is
    // refused when it is opened, before the lock matters.
    auto through_link = FileLock::try_acquire(m_folder / "lock-link");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error(), "Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace ombrix::folders
