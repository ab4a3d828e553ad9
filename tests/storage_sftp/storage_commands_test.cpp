// Folders, moves, removal, transfers and the small file commands, against a real sshd on loopback.

#include "tests/storage_sftp/test_runtime.hpp"
#include "tests/support/special_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

namespace ombrix::storage_sftp {
namespace {

using namespace ombrix::test;
namespace fs = std::filesystem;

// The fixed seed makes mt19937 yield the same bytes in each run, so a failed comparison can be
// repeated. The cast keeps the low eight bits of each output, so zero bytes and bytes that aren't
// text occur too.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Each test gets its own sshd, temporary folder and registry of uploads. The constructor only
// prepares the server, so a test has to call start() before it runs a command. Local folders live
// in the server's temporary folder but outside root(), which keeps the two sides of a transfer
// apart and lets the server's destructor remove both.
class StorageCommands : public ::testing::Test {
protected:
    // Can be called again within a test: the server restarts with the new wrapper mode, and a
    // fresh SftpServers replaces the old one, so no connection to the earlier sshd is reused. A
    // non-empty mode is what makes the server log its requests; with an empty one requests() would
    // have nothing to read.
    void start(const std::string& wrapper_mode = "keep") {
        server.start({.wrapper_mode = wrapper_mode});
        servers = std::make_unique<SftpServers>(server.dir() + "/data/known_hosts.json");
        connection = connection_to(server, server.password());
        fs::create_directories(documents() + "/Ombrix");
        fs::create_directories(cache());
        host = StorageHost::defaults();
        host.documents_folder = [this]() -> Result<std::string> { return documents(); };
        host.cache_folder = [this]() -> Result<std::string> { return cache(); };
        // With no file scope set, the documents folder alone decides which local files an upload
        // may read.
        host.file_scope_allows = nullptr;
    }
    // The request log of the wrapper, from the first request after the marker on.
    std::vector<std::string> requests_since_clear() { return server.requests(); }

    std::string documents() const { return server.dir() + "/documents"; }
    std::string cache() const { return server.dir() + "/cache"; }
    std::string remote(const std::string& path) const { return server.root() + "/" + path; }
    // Writes straight to the disk, past SFTP, so the setup adds nothing to the request log. The
    // files are made by the test's process, hence the change of owner: the login must be able to
    // replace and delete them.
    void put_remote(const std::string& path, const std::string& contents) {
        fs::create_directories(fs::path(remote(path)).parent_path());
        write_text_file(remote(path), contents);
        own(remote(path));
    }
    // Hands the path and the folders above it to the login, up to but not including root(), which
    // the server's constructor has already handed over. For root()/a/b.txt it changes b.txt, then
    // a, and stops once the path is no longer than root(). The path must lie below root(), since
    // only its length is compared.
    void own(const std::string& path) {
        auto* pw = getpwnam(SshdServer::kUser);
        for (fs::path p = path; p.string().size() > server.root().size(); p = p.parent_path()) chown(p.c_str(), pw->pw_uid, pw->pw_gid);
    }

    // Members are destroyed in reverse order, so the connections held by servers go before the
    // sshd they talk to is stopped and its folder removed.
    SshdServer server;
    std::unique_ptr<SftpServers> servers;
    StorageConnection connection;
    StorageHost host;
    SftpUploads uploads;
};

// The search for an existing folder climbs from the target and stops at the first one found, here
// the root team itself; the missing ones are then made downwards, since a folder can't be made
// before its parent. When the whole path exists, the first STAT settles it and nothing else is
// sent.
TEST_F(StorageCommands, MkdirAsksFromTheBottomUpAndMakesFromTheTopDown) {
    start();
    fs::create_directories(remote("team"));
    own(remote("team"));
    auto c = connection;
    c.root = server.root() + "/team";
    ASSERT_TRUE(run(sftp_mkdir(*servers, {c, "x"})));  // connects
    // The log is cleared after the connection is up, so the expected list holds only what the
    // second mkdir sends.
    server.clear_requests();
    auto r = run(sftp_mkdir(*servers, {c, "a/b/c"}));
    ASSERT_TRUE(r) << r.error();
    const std::string t = server.root() + "/team";
    std::vector<std::string> expected = {"STAT " + t + "/a/b/c", "STAT " + t + "/a/b", "STAT " + t + "/a", "STAT " + t,
                                         "MKDIR " + t + "/a",     "MKDIR " + t + "/a/b", "MKDIR " + t + "/a/b/c"};
    EXPECT_EQ(server.requests(), expected);
    server.clear_requests();
    ASSERT_TRUE(run(sftp_mkdir(*servers, {c, "a/b/c"})));
    EXPECT_EQ(server.requests(), std::vector<std::string>{"STAT " + t + "/a/b/c"});
}

// Runs the same move against three servers that differ in how the wrapper treats the rename
// extension. Only keep may lead to the extension; drop and other must both give the fallback of
// plain requests, with the same result on disk.
TEST_F(StorageCommands, RenameUsesTheExtensionOnlyWhenAnnouncedWithOne) {
    struct Case {
        const char* mode;
        bool extension;
    } cases[] = {{"keep", true}, {"drop", false}, {"other", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        start(c.mode);
        put_remote("from.txt", "new");
        put_remote("dir/to.txt", "old");
        // The folder exists already, so this call only opens the connection and leaves the
        // rename's own requests to be logged after the clear.
        ASSERT_TRUE(run(sftp_mkdir(*servers, {connection, "dir"})));
        server.clear_requests();
        auto r = run(sftp_rename(*servers, {connection, "from.txt", "dir/to.txt"}));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_text_file(remote("dir/to.txt")), "new");
        EXPECT_FALSE(fs::exists(remote("from.txt")));
        auto from = remote("from.txt"), to = remote("dir/to.txt");
        // The target's parent is checked first in both ways; it exists, so no MKDIR follows.
        std::vector<std::string> expected = {"STAT " + remote("dir")};
        if (c.extension) {
            // posix-rename replaces an existing target in one step, so neither file has to be
            // looked at and nothing is removed beforehand.
            expected.push_back("EXTENDED posix-rename@openssh.com " + from);
        } else {
            // The plain RENAME of OpenSSH's server fails when the target exists, so the target has
            // to be removed first. Both LSTATs come before the REMOVE: a missing source must be
            // noticed while the target is still there.
            expected.insert(expected.end(), {"LSTAT " + from, "LSTAT " + to, "REMOVE " + to, "RENAME " + from});
        }
        EXPECT_EQ(server.requests(), expected);
        // The next case starts from an empty root: from.txt has been moved away, and dir with its
        // moved file is deleted here.
        server.stop();
        fs::remove_all(remote("dir"));
    }
}

// The fallback removes the target before it renames, which would lose data if the source were
// missing or were the target itself. Both cases must be found out before that removal.
TEST_F(StorageCommands, FallbackMoveKeepsTheTargetWhenTheSourceIsMissingOrTheSame) {
    start("drop");
    put_remote("keep.txt", "precious");
    auto missing = run(sftp_rename(*servers, {connection, "nothing.txt", "keep.txt"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), remote("nothing.txt") + " doesn't exist");
    EXPECT_EQ(read_text_file(remote("keep.txt")), "precious");
    // The failed command leaves no server in the map, so the next command connects anew. A
    // cancelled upload, in contrast, keeps its entry.
    EXPECT_TRUE(servers->map().empty());

    // Moving a file onto itself counts as done. Remove and rename in turn would delete the only
    // copy.
    auto same = run(sftp_rename(*servers, {connection, "keep.txt", "keep.txt"}));
    EXPECT_TRUE(same) << same.error();
    EXPECT_EQ(read_text_file(remote("keep.txt")), "precious");

    // Both paths are invalid; the error names the source, so that one is checked first.
    auto invalid = run(sftp_rename(*servers, {connection, "a/./b", "../c"}));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "\"a/./b\" isn't a valid storage path");
}

// The tree holds files, a folder with a file, an empty folder and a link to a folder outside the
// root. Descending through the link would delete the survivor file, so its presence afterwards
// shows that only the link was removed.
TEST_F(StorageCommands, RemoveTakesTheTreeButNeverWhatALinkInsidePointsTo) {
    start();
    put_remote("A/f1", "1");
    put_remote("A/f2", "2");
    put_remote("A/s1/g", "g");
    fs::create_directories(remote("A/s2"));
    own(remote("A/s2"));
    fs::create_directories(server.dir() + "/outside");
    write_text_file(server.dir() + "/outside/survivor", "still here");
    // The links aren't handed to the login. Removing one needs write access to the folder that
    // holds it, and A and root() both belong to the login.
    fs::create_symlink(server.dir() + "/outside", remote("A/link"));
    fs::create_symlink(server.dir() + "/outside", remote("toplink"));

    auto r = run(sftp_remove(*servers, {connection, "A"}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(remote("A")));
    EXPECT_EQ(read_text_file(server.dir() + "/outside/survivor"), "still here");

    // A link as the target is removed as a link.
    ASSERT_TRUE(run(sftp_remove(*servers, {connection, "toplink"})));
    // is_symlink looks at the link itself; exists would follow it and say nothing about whether
    // the link is gone.
    EXPECT_FALSE(fs::is_symlink(remote("toplink")));
    EXPECT_TRUE(fs::exists(server.dir() + "/outside/survivor"));

    // A missing target counts as removed: one LSTAT and nothing else.
    server.clear_requests();
    EXPECT_TRUE(run(sftp_remove(*servers, {connection, "never/was"})));
    EXPECT_EQ(server.requests(), std::vector<std::string>{"LSTAT " + remote("never/was")});

    // An empty path would mean the root itself, so it is refused as invalid instead of emptying
    // the whole storage.
    auto empty = run(sftp_remove(*servers, {connection, ""}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "\"\" isn't a valid storage path");
    EXPECT_TRUE(fs::exists(server.root()));
}

// The first upload is cancelled from inside its own progress report and leaves a partial file; the
// second, under a new id, continues from it. Each returns the number of bytes it sent itself: if
// the first stopped at 40 MiB, the second returns 56 MiB.
TEST_F(StorageCommands, UploadReportsProgressCanBeCancelledAndResumesWhereItStopped) {
    start();
    // Progress is reported only after 100 ms, so the file has to be big enough to be still on its
    // way by then. A small one could finish with no report, and the cancel would never happen.
    const size_t size = 96 * 1024 * 1024;
    auto contents = random_bytes(size, 1);
    auto local = documents() + "/Ombrix/big.bin";
    write_text_file(local, contents);

    std::vector<uint64_t> counts;
    UploadArgs args{connection, local, "up/big.bin", "upload-1", {}};
    args.on_progress = [&](const std::string& message) {
        counts.push_back(std::stoull(message));
        sftp_cancel_upload(uploads, "upload-1");
        return true;
    };
    auto first = run(sftp_upload(*servers, uploads, host, args));
    // A cancelled upload is a success with a smaller count, not an error.
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(counts.empty());
    EXPECT_LT(*first, size);
    EXPECT_EQ(*first, counts.back());  // the cancel lands at the next block boundary
    EXPECT_EQ(*first % kBlockSize, 0u);
    // The final name appears only after a complete upload; until then the bytes stay under the
    // temporary name, where a later upload finds them.
    EXPECT_FALSE(fs::exists(remote("up/big.bin")));
    EXPECT_EQ(fs::file_size(remote("up/big.bin.ombrix-upload")), *first);
    EXPECT_EQ(servers->map().size(), 1u);

    counts.clear();
    args.upload_id = "upload-2";
    args.on_progress = [&](const std::string& message) {
        counts.push_back(std::stoull(message));
        return false;  // a failing channel changes nothing
    };
    auto second = run(sftp_upload(*servers, uploads, host, args));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, size - *first);
    for (size_t i = 0; i < counts.size(); ++i) {
        // Progress counts the position in the whole file, including the part already on the
        // server, so even the first report lies above what the first upload sent.
        EXPECT_GT(counts[i], *first);
        if (i > 0) {
            EXPECT_GT(counts[i], counts[i - 1]);
        }
    }
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 96 MiB strings on a failure.
    EXPECT_TRUE(read_text_file(remote("up/big.bin")) == contents);
    EXPECT_FALSE(fs::exists(remote("up/big.bin.ombrix-upload")));
}

// A partial file is continued only when its contents match the start of the local file. In each
// case the count returned tells which way was taken: the rest of the file, all of it, or nothing.
TEST_F(StorageCommands, UploadStartsAgainWhenThePartialFileDoesNotMatch) {
    start();
    const size_t size = 3 * 1024 * 1024;
    auto contents = random_bytes(size, 2);
    auto local = documents() + "/Ombrix/q1.wpilog";
    write_text_file(local, contents);
    struct Case {
        const char* name;
        std::string partial;
        uint64_t sent;
    };
    // Four blocks of which the first three match the local file and the last differs in one byte.
    std::string last_block_differs = contents.substr(0, 4 * kBlockSize);
    // Flips the lowest bit of the last byte, the smallest difference there can be.
    last_block_differs.back() ^= 1;
    // The first case has 1 MiB of 3 in place, so 2 MiB are sent. One wrong byte in the last block
    // discards the three good blocks too, and a partial file 5 bytes too long is discarded
    // although it begins with the whole file. A complete one needs no data, only the move to the
    // final name.
    const Case cases[] = {
        {"matching first MiB", contents.substr(0, 1024 * 1024), 2 * 1024 * 1024},
        {"first blocks match, last block differs", last_block_differs, size},
        {"other content", std::string(1024 * 1024, 'x'), size},
        {"larger than the local file", contents + "extra", size},
        {"complete", contents, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written again for each case, since the upload before moved its partial
        // file over the target.
        put_remote("2024/q1.wpilog.ombrix-upload", c.partial);
        put_remote("2024/q1.wpilog", "an older upload");
        auto sent = run(sftp_upload(*servers, uploads, host, {connection, local, "2024/q1.wpilog", "id", {}}));
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(*sent, c.sent);
        EXPECT_TRUE(read_text_file(remote("2024/q1.wpilog")) == contents);
        EXPECT_FALSE(fs::exists(remote("2024/q1.wpilog.ombrix-upload")));
    }

    // An empty file has no block to send, yet it must still be created on the server.
    auto empty = documents() + "/Ombrix/empty";
    write_text_file(empty, "");
    auto zero = run(sftp_upload(*servers, uploads, host, {connection, empty, "empty", "id", {}}));
    ASSERT_TRUE(zero) << zero.error();
    EXPECT_EQ(*zero, 0u);
    EXPECT_EQ(fs::file_size(remote("empty")), 0u);

    // sshd_config exists, so the refusal comes from the access check and not from a failed open.
    auto outside = run(sftp_upload(*servers, uploads, host, {connection, server.dir() + "/sshd_config", "x", "id", {}}));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "Divude doesn't have access to " + server.dir() + "/sshd_config");
}

TEST_F(StorageCommands, DownloadCopiesIntoTheCacheThroughAPartFile) {
    start();
    // The 17 extra bytes make the size odd, so the copy can't end on a boundary of even-sized
    // blocks.
    auto contents = random_bytes(3 * 1024 * 1024 + 17, 3);
    put_remote("videos/run.mp4", contents);
    auto local = cache() + "/storage/videos/run.mp4";
    std::vector<uint64_t> counts;
    DownloadArgs args{connection, "videos/run.mp4", local, [&](const std::string& m) {
                          counts.push_back(std::stoull(m));
                          return true;
                      }};
    auto r = run(sftp_download(*servers, host, args));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(read_text_file(local) == contents);
    EXPECT_FALSE(fs::exists(local + ".part"));
    // This file may arrive within 100 ms and give no report at all, so only the upper bound is
    // checked.
    for (auto count : counts) EXPECT_LE(count, contents.size());

    auto outside = run(sftp_download(*servers, host, {connection, "videos/run.mp4", server.dir() + "/x.mp4", {}}));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "Divude only downloads from storage to its cache folder, not " + server.dir() + "/x.mp4");

    // The remote file is opened before local folders are made, so a missing one leaves no empty
    // folder behind in the cache.
    auto missing = run(sftp_download(*servers, host, {connection, "videos/none.mp4", cache() + "/new/none.mp4", {}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), remote("videos/none.mp4") + " doesn't exist");
    EXPECT_FALSE(fs::exists(cache() + "/new"));

    // A target written as a folder fails when its temporary file is made, before any byte is read:
    // no folder of its name is made.
    server.clear_requests();
    // The trailing slash is dropped when the parent is worked out, so clips is created. The
    // temporary name is the target plus .part, which becomes run.mp4/.part, and its folder run.mp4
    // doesn't exist.
    auto folder_target = cache() + "/storage/clips/run.mp4/";
    auto as_folder = run(sftp_download(*servers, host, {connection, "videos/run.mp4", folder_target, {}}));
    ASSERT_FALSE(as_folder);
    EXPECT_EQ(as_folder.error(), "Couldn't create " + folder_target + ".part: No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_directory(cache() + "/storage/clips"));
    EXPECT_FALSE(fs::exists(cache() + "/storage/clips/run.mp4"));
    auto requests = server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "READ"), 0);

    // A link planted at the temporary name is not followed.
    write_text_file(server.dir() + "/victim", "untouched");
    fs::create_symlink(server.dir() + "/victim", cache() + "/trap.mp4.part");
    auto trapped = run(sftp_download(*servers, host, {connection, "videos/run.mp4", cache() + "/trap.mp4", {}}));
    ASSERT_FALSE(trapped);
    EXPECT_EQ(trapped.error(), "Couldn't create " + cache() + "/trap.mp4.part: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(read_text_file(server.dir() + "/victim"), "untouched");
}

// A FIFO at the part file's name would hold the download in its open for ever; one at the target
// would be replaced by the rename. Both are refused and stay.
TEST_F(StorageCommands, DownloadRefusesAFifoAtThePartFileOrTheTargetAndLeavesIt) {
    start();
    put_remote("videos/run.mp4", "a short video");
    fs::create_directories(cache() + "/storage");
    // One FIFO sits at the temporary name of the first download, the other at the final name of
    // the second, so each case meets its FIFO at a different step.
    const std::string part_fifo = cache() + "/storage/part.mp4", target_fifo = cache() + "/storage/target.mp4";
    ASSERT_TRUE(test_files::make_fifo(part_fifo + ".part"));
    ASSERT_TRUE(test_files::make_fifo(target_fifo));
    struct Case {
        std::string local, fifo, error;
    };
    // The first is refused when the part file is opened, the second only after the copy is
    // complete, which is why its error lacks the text about creating a file.
    const Case cases[] = {
        {part_fifo, part_fifo + ".part", "Couldn't create " + part_fifo + ".part: Invalid argument (os error 22)"},
        {target_fifo, target_fifo, "Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local);
        // Runs in the background so that a blocked open fails the test after 20 seconds instead of
        // hanging it. Freeing the FIFO's writer then lets the download end, and wait() can return.
        auto downloading = spawn(sftp_download(*servers, host, {connection, "videos/run.mp4", c.local, {}}));
        if (downloading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the download waited for a reader of the FIFO";
            test_files::free_fifo_writer(c.fifo);
        }
        auto r = wait(std::move(downloading));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(test_files::kind_at(c.fifo), S_IFIFO);
    }
    // The refused target keeps the complete copy beside it, as a target that is a folder does.
    EXPECT_EQ(read_text_file(target_fifo + ".part"), "a short video");
}

TEST_F(StorageCommands, WriteListAndReadShareTheTemporaryNameRules) {
    start();
    // The folder notes doesn't exist yet, so the write has to make it.
    ASSERT_TRUE(run(sftp_write(*servers, {connection, "notes/a.txt", "hello"})));
    put_remote("notes/b.txt.ombrix-upload", "partial");
    put_remote("top.bin", "12345678");
    auto listed = run(sftp_list(*servers, {connection}));
    ASSERT_TRUE(listed) << listed.error();
    std::map<std::string, uint64_t> sizes;
    for (const auto& f : *listed) {
        sizes[f.path] = f.size;
        EXPECT_GT(f.modified, 0u);
    }
    // The unfinished upload is left out of the list. Collecting into a map makes the comparison
    // independent of the order in which the server names the files.
    EXPECT_EQ(sizes, (std::map<std::string, uint64_t>{{"notes/a.txt", 5}, {"top.bin", 8}}));

    auto read = run(sftp_read(*servers, {connection, "notes/a.txt"}));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, "hello");
    auto missing = run(sftp_read(*servers, {connection, "notes/zzz"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), remote("notes/zzz") + " doesn't exist");
}

// Names and contents on the server are whatever bytes its users chose; what reaches the page as text
// is UTF-8, or a clear error.
TEST_F(StorageCommands, NamesAndTextsThatAreNotUtf8NeverReachThePage) {
    start();
    // The first name is valid UTF-8. The byte ff never occurs in UTF-8, so the second file is
    // hidden, and fe in a folder's name hides the file below it as well. The last has a good name
    // but bad contents: it is listed, and only reading it fails.
    put_remote("notes/ok \xc3\xa9.txt", "fine");
    put_remote("notes/bad\xff.txt", "hidden");
    put_remote("bad\xfe/inner.txt", "hidden too");
    put_remote("notes/latin1.txt", "caf\xe9 noir");
    auto listed = run(sftp_list(*servers, {connection}));
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> paths;
    for (const auto& f : *listed) paths.push_back(f.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"notes/latin1.txt", "notes/ok \xc3\xa9.txt"}));

    auto read = run(sftp_read(*servers, {connection, "notes/latin1.txt"}));
    ASSERT_FALSE(read);
    // The index counts bytes from zero: c, a and f are 0 to 2. The byte e9 at 3 would begin a
    // longer sequence, but a space follows it.
    EXPECT_EQ(read.error(), "Couldn't open " + remote("notes/latin1.txt") + ": invalid utf-8 sequence of 1 bytes from index 3");
}

}  // namespace
}  // namespace ombrix::storage_sftp
