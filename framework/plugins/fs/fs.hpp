#pragma once
// The file logic of the `fs` plugin's commands. Every path is checked against the file-system scope
// first and the work is done on the resolved path the scope answers, never on the text as given.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/process/unique_fd.hpp"
#include "base/result.hpp"
#include "framework/plugins/resources/resource_ids.hpp"
#include "framework/plugins/fs/scope.hpp"

namespace ombrix::plugins::fs {

enum class Recursive { No, Yes };

// mkdir: one folder, or with Recursive::Yes every missing folder on the way.
Status mkdir(const FsScope& scope, std::string_view path, Recursive recursive, std::optional<unsigned> mode = {});

struct DirEntry {
    std::string name;
    bool is_directory = false;
    bool is_file = false;
    bool is_symlink = false;
    friend bool operator==(const DirEntry&, const DirEntry&) = default;
};
// read_dir: the names in a folder, in name order. A link is reported as a link, not as what it names.
Result<std::vector<DirEntry>> read_dir(const FsScope& scope, std::string_view path);

// remove: a file or an empty folder; with Recursive::Yes a folder with everything in it. Links inside
// a removed tree are removed themselves; what they name is never touched.
Status remove(const FsScope& scope, std::string_view path, Recursive recursive);

struct FileInfo {
    bool is_file = false;
    bool is_directory = false;
    std::uint64_t size = 0;
    // Milliseconds since the epoch.
    std::int64_t mtime = 0;
    std::int64_t atime = 0;
    std::int64_t ctime = 0;
    bool readonly = false;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t nlink = 0;
    std::uint64_t ino = 0;
    std::uint64_t dev = 0;
};
// stat: what the path names, after its links are followed.
Result<FileInfo> stat(const FsScope& scope, std::string_view path);
nlohmann::json to_json(const FileInfo& info);
nlohmann::json to_json(const std::vector<DirEntry>& entries);

struct WriteOptions {
    bool append = false;
    bool create = true;       // create the file when missing
    bool create_new = false;  // fail when the file exists
    std::optional<unsigned> mode;
};
// write_file: the whole content, replacing the file's content unless appending.
Status write_file(const FsScope& scope, std::string_view path, std::string_view data, const WriteOptions& options);

struct OpenOptions {
    bool read = true;
    bool write = false;
    bool append = false;
    bool truncate = false;
    bool create = false;
    bool create_new = false;
    std::optional<unsigned> mode;
};

// Files opened by `open` and kept for `write` until they are closed, under a resource id.
class OpenFiles {
public:
    explicit OpenFiles(SharedResourceIds ids = std::make_shared<ResourceIds>()) : m_ids(std::move(ids)) {}

    Result<std::uint32_t> open(const FsScope& scope, std::string_view path, const OpenOptions& options);
    // write: all the bytes at the file's position; answers how many were written.
    Result<std::size_t> write(std::uint32_t rid, std::string_view data);
    Status close(std::uint32_t rid);
    std::size_t size() const;
    bool holds(std::uint32_t rid) const;

private:
    mutable std::mutex m_mutex;
    SharedResourceIds m_ids;
    std::map<std::uint32_t, std::shared_ptr<UniqueFd>> m_files;
};

}  // namespace ombrix::plugins::fs
