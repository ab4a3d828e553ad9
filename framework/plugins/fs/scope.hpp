#pragma once
// The file-system scope: which local paths the pages may touch. Patterns name folders through
// variables ("$DOCUMENT/Ombrix/**"); paths granted through dialogs join at run time. A path is matched
// only after `.` and `..` are normalised and every link in it is resolved, so no spelling and no link
// can lead a page out of the folders it was given.

#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace ombrix::plugins::fs {

// The folder a scope variable names ("DOCUMENT" for $DOCUMENT), found through the program's folders.
Result<std::filesystem::path> resolve_variable(std::string_view name);

// Normalises `.` and `..`, then resolves every link of the part of the path that exists. The rest,
// which does not exist, holds no `..` after the first step, so it cannot climb out again. Relative
// paths and paths holding a NUL are refused.
Result<std::filesystem::path> resolve_path(std::string_view path);

// One glob over whole paths: `*` stands for any run of characters within one component, `?` for one
// character, and a component `**` for any number of components, none included. Text that a variable
// stands for, and a literal path, match only themselves.
class PathPattern {
public:
    static Result<PathPattern> create(std::string_view pattern);
    // A pattern that matches exactly this path, or with Depth::Tree the path and everything under it.
    enum class Depth { Exact, Tree };
    static PathPattern literal(const std::filesystem::path& path, Depth depth);

    bool matches(const std::filesystem::path& resolved) const;
    const std::string& text() const { return m_text; }

private:
    struct Component {
        enum class Kind { Literal, Glob, AnyDepth } kind;
        std::string text;
    };
    PathPattern(std::string text, std::vector<Component> components)
        : m_text(std::move(text)), m_components(std::move(components)) {}
    static PathPattern from_literal_prefix(std::string text, const std::filesystem::path& prefix,
                                           std::vector<Component> rest);
    bool match_from(std::size_t pattern_index, const std::vector<std::string>& parts, std::size_t part_index,
                    int& budget) const;

    std::string m_text;
    std::vector<Component> m_components;
};

// A path granted through a dialog: a file, a folder with its direct content, or a whole tree.
struct Grant {
    enum class Kind { File, Directory, Tree };
    std::string path;
    Kind kind = Kind::File;
    friend bool operator==(const Grant&, const Grant&) = default;
};

class FsScope {
public:
    // Patterns from scope entries, each an object {"path": pattern}. Entries of other forms are skipped.
    static Result<FsScope> create(const std::vector<nlohmann::json>& allow, const std::vector<nlohmann::json>& deny);
    static Result<FsScope> from_patterns(const std::vector<std::string>& allow, const std::vector<std::string>& deny);

    FsScope(FsScope&&) noexcept = default;
    FsScope& operator=(FsScope&&) noexcept = default;

    // The resolved path when the scope allows it: allowed by a pattern or a grant and by no denial.
    // Otherwise "forbidden path: {}" with the path as given. Any thread.
    Result<std::filesystem::path> check(std::string_view path) const;
    bool allows(std::string_view path) const { return check(path).has_value(); }

    // Adds a grant (the path is resolved first); the listener hears of every new grant. Any thread.
    Status grant(const Grant& grant);
    std::vector<Grant> grants() const;
    void on_grant(std::function<void(const std::vector<Grant>&)> listener);

private:
    struct State {
        mutable std::shared_mutex mutex;
        std::vector<PathPattern> allow;
        std::vector<PathPattern> deny;
        std::vector<Grant> grants;
        std::function<void(const std::vector<Grant>&)> listener;
    };
    FsScope() : m_state(std::make_unique<State>()) {}
    std::unique_ptr<State> m_state;
};

// The text a refused path answers.
std::string forbidden_text(std::string_view path);

// The check that a local path may be read by a page command: the file-system scope above, or else a
// scope of every file under the Ombrix folder of the documents folder, built afresh on each call.
// Fails with "Divude doesn't have access to {}" naming the path as passed in.
Status check_path_access(const FsScope& scope, std::string_view path);

}  // namespace ombrix::plugins::fs
