/*
 * Turns the bytes of a package into a running installer. install_package tells the kind from the
 * leading bytes, gets a new folder from installer_folder, writes or unpacks the installer into it
 * and, for an ELF file or a script, builds the command line and starts it through the InstallHost.
 * A TemporaryFolder object ties the folder to the outcome: an early return deletes it, and only
 * keep() after a successful start leaves it on disk. The msiexec and NSIS command builders depend
 * on nothing but their arguments and are not part of that path.
 */
#include "src/updater/install.hpp"

#include <stdlib.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/folders/files.hpp"
#include "base/folders/folders.hpp"
#include "base/os_error.hpp"
#include "base/utf8/utf8.hpp"
#include "src/updater/zip.hpp"

namespace ombrix::updater {

namespace {

// Passive leaves the switch by `break`, so the last return serves it as well as a value outside
// the enumeration. Having no `default` lets the compiler warn when a new mode is not handled. The
// next two functions follow the same pattern.
std::string_view msi_switch(InstallMode mode) {
    switch (mode) {
        case InstallMode::BasicUi: return "/qb+";
        case InstallMode::Quiet: return "/quiet";
        case InstallMode::Passive: break;
    }
    return "/passive";
}

// An empty view stands for no switch at all. nsis_command tests for it, so that no empty parameter
// ends up on the command line.
std::string_view nsis_switch(InstallMode mode) {
    switch (mode) {
        case InstallMode::BasicUi: return {};
        case InstallMode::Quiet: return "/S";
        case InstallMode::Passive: break;
    }
    return "/P";
}

std::string_view program_switch(InstallMode mode) {
    switch (mode) {
        case InstallMode::BasicUi: return {};
        case InstallMode::Quiet: return "--quiet";
        case InstallMode::Passive: break;
    }
    return "--passive";
}

// A new private folder that is removed again unless the installer was handed over.
class TemporaryFolder {
public:
    static Result<TemporaryFolder> create(const std::filesystem::path& parent) {
        // mkdtemp needs the six X at the end and writes the chosen name over them, so `pattern`
        // holds the real path afterwards. The folder is created with mode 0700.
        std::string pattern = (parent / "ombrix-update-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return fail(last_os_text());
        return TemporaryFolder(pattern);
    }
    // The source is left with an empty path, so its destructor does nothing and one object at a
    // time owns the folder. Without this, moving the object into or out of a Result would delete
    // the folder while it is still needed.
    TemporaryFolder(TemporaryFolder&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    TemporaryFolder& operator=(TemporaryFolder&&) = delete;
    ~TemporaryFolder() {
        if (m_path.empty()) return;
        // The overload with an error code is used because an exception must not leave a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }
    // Gives up ownership. path() is empty from here on, so whatever needs the path has to take it
    // before.
    void keep() { m_path.clear(); }

private:
    explicit TemporaryFolder(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// Whether programs may start from files in the folder: its file system is not mounted noexec.
bool allows_programs(const std::filesystem::path& folder) {
    struct statvfs info {};
    // A failed statvfs counts as not allowed, which sends the caller to the fallback folder or to
    // an error.
    return ::statvfs(folder.c_str(), &info) == 0 && (info.f_flag & ST_NOEXEC) == 0;
}

// Installer folders that an earlier install left in the cache, once their installers are long done.
void remove_stale_installers(const std::filesystem::path& installers) {
    namespace fs = std::filesystem;
    // Age is judged by the folder's modification time: one written 25 hours ago goes, one written
    // 23 hours ago stays, since its installer may still be at work.
    constexpr auto kDone = std::chrono::hours(24);
    const auto now = fs::file_time_type::clock::now();
    std::error_code error;
    // An error while opening the folder or stepping on ends the loop quietly, as a failed sweep is
    // no reason to stop an install.
    for (fs::directory_iterator it(installers, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        // symlink_status does not follow links, so a link with a matching name is skipped and not
        // taken for a folder.
        if (!it->path().filename().string().starts_with("ombrix-update-") ||
            fs::symlink_status(it->path(), ignored).type() != fs::file_type::directory)
            continue;
        auto written = fs::last_write_time(it->path(), ignored);
        // If the time could not be read, `written` has no meaning and the folder stays.
        if (!ignored && now - written > kDone) fs::remove_all(it->path(), ignored);
    }
}

// A new private folder for the installer, under the temporary folder as long as programs may start
// from there. Hardened systems often mount /tmp noexec; then the folder goes into the private
// `installers` folder of the application's cache folder, where the user's own files may run.
Result<TemporaryFolder> installer_folder(const UpdaterSettings& settings) {
    auto temporary = settings.temporary_folder ? settings.temporary_folder() : std::filesystem::temp_directory_path();
    // The folder is made before the test, so that the test looks at the very place the installer
    // would start from. If programs may not start there, the destructor removes the folder when
    // this function returns.
    auto folder = TRY(TemporaryFolder::create(temporary));
    if (allows_programs(folder.path())) return folder;

    // Starts out as a failure, so that an unset `cache_folder` and one that fails take the same
    // branch below.
    Result<std::filesystem::path> cache = fail(std::string(folders::kUnknownPath));
    if (settings.cache_folder) cache = settings.cache_folder();
    if (!cache) return fail(fmt::format("{} doesn't allow starting programs, and the cache folder is unknown", utf8::shown(temporary.native())));
    auto installers = *cache / "installers";
    std::error_code error;
    std::filesystem::create_directories(*cache, error);
    if (error) return fail(os_text(error.value()));
    // Has to succeed before the sweep and the new folder, which both work inside `installers`; on
    // failure nothing in there is touched.
    TRY_STATUS(folders::ensure_private_folder(installers));
    remove_stale_installers(installers);
    // The cache folder can lie on a noexec mount too, so the fallback gets the same test before it
    // is used.
    auto fallback = TRY(TemporaryFolder::create(installers));
    if (!allows_programs(fallback.path()))
        return fail(fmt::format("Neither {} nor {} allows starting programs, so the installer can't run",
                                utf8::shown(temporary.native()), utf8::shown(installers.native())));
    return fallback;
}

bool has_extension(const std::filesystem::path& path, std::string_view extension) {
    // Only the file's side is lowered, so `extension` must be given in lower case with its dot:
    // Setup.EXE matches ".exe".
    std::string actual = path.extension().string();
    std::transform(actual.begin(), actual.end(), actual.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return actual == extension;
}

}  // namespace

// Looks at the prefix alone, so a match does not say that the rest is well formed. Input shorter
// than a signature does not match it, and empty input gives nullopt.
std::optional<InstallerKind> detect_installer_kind(std::string_view bytes) {
    auto starts = [&](std::string_view magic) { return bytes.starts_with(magic); };
    using namespace std::string_view_literals;
    if (starts("PK\x03\x04"sv) || starts("PK\x05\x06"sv) || starts("PK\x07\x08"sv) || starts("PK00PK\x03\x04"sv))
        return InstallerKind::Zip;
    if (starts("MZ"sv)) return InstallerKind::Nsis;
    if (starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return InstallerKind::Msi;
    // The literal is split after \x7F because a hex escape takes in every hex digit that follows,
    // and the E of ELF is one.
    if (starts("\x7F" "ELF"sv) || starts("#!"sv)) return InstallerKind::Program;
    return std::nullopt;
}

// Adds no quoting, so a parameter from program_command that holds a blank looks like two here. The
// start uses the separate parameters, not this line.
std::string InstallerCommand::line() const {
    std::string out = program;
    for (const auto& param : params) out += " " + param;
    return out;
}

std::string quote_windows_arg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count double before a quotation mark, which itself is escaped.
        if (c == '"') out.append(backslashes * 2 + 1, '\\');
        else out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // The closing quotation mark comes next, so backslashes at the end are doubled as well; a
    // single one would escape that mark.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string escape_msi_property(std::string_view arg) {
    // Inside a quoted property value a quotation mark is written twice; an argument with blanks is
    // quoted the same way, so that it stays one argument when the program is started again.
    std::string doubled;
    for (char c : arg) {
        if (c == '"') doubled += "\"\"";
        else doubled += c;
    }
    // The argument a b gives ""a b"", say"hi gives say""hi, and an empty one gives four quotation
    // marks, which keeps its place in the joined list.
    if (arg.empty() || arg.find_first_of(" \t") != std::string_view::npos) return "\"\"" + doubled + "\"\"";
    return doubled;
}

InstallerCommand msi_command(const std::string& msi, const InstallerOptions& options,
                             const std::optional<std::string>& system_root) {
    InstallerCommand command;
    // With the system root known, the full path is given, so no search by name decides which
    // msiexec.exe runs.
    command.program = system_root ? fmt::format("{}\\System32\\msiexec.exe", *system_root) : "msiexec.exe";
    command.params = {"/i", quote_windows_arg(msi), std::string(msi_switch(options.mode)), "/promptrestart"};
    // Added unchanged, so an entry that needs quoting must already carry it.
    for (const auto& arg : options.installer_args) command.params.push_back(arg);
    if (options.relaunch) {
        command.params.push_back("AUTOLAUNCHAPP=True");
        std::vector<std::string> escaped;
        for (const auto& arg : options.program_args) escaped.push_back(escape_msi_property(arg));
        // The outer quotation marks make the whole list one property value: the arguments a b and
        // --x give LAUNCHAPPARGS="""a b"" --x".
        command.params.push_back(fmt::format("LAUNCHAPPARGS=\"{}\"", fmt::join(escaped, " ")));
    }
    return command;
}

InstallerCommand nsis_command(const std::string& exe, const InstallerOptions& options) {
    InstallerCommand command;
    command.program = exe;
    if (auto mode = nsis_switch(options.mode); !mode.empty()) command.params.emplace_back(mode);
    command.params.emplace_back("/UPDATE");
    if (options.relaunch) {
        if (options.mode != InstallMode::BasicUi) command.params.emplace_back("/R");
        command.params.emplace_back("/ARGS");
        for (const auto& arg : options.program_args) command.params.push_back(quote_windows_arg(arg));
    }
    for (const auto& arg : options.installer_args) command.params.push_back(arg);
    return command;
}

// Nothing is quoted here, because install_package hands the parameters over as a list and not as
// one line that has to be split again.
InstallerCommand program_command(const std::string& program, const InstallerOptions& options) {
    InstallerCommand command;
    command.program = program;
    if (auto mode = program_switch(options.mode); !mode.empty()) command.params.emplace_back(mode);
    command.params.emplace_back("--update");
    for (const auto& arg : options.installer_args) command.params.push_back(arg);
    if (options.relaunch) {
        if (options.mode != InstallMode::BasicUi) command.params.emplace_back("--relaunch");
        command.params.emplace_back("--args");
        for (const auto& arg : options.program_args) command.params.push_back(arg);
    }
    return command;
}

std::string shell_execute_error_text(int code) {
    switch (code) {
        case 0: return "the system is out of memory or resources";
        case 2: return "The system cannot find the file specified. (os error 2)";
        case 3: return "The system cannot find the path specified. (os error 3)";
        case 5: return "Access is denied. (os error 5)";
        case 8: return "Not enough memory resources are available to process this command. (os error 8)";
        case 11: return "An attempt was made to load a program with an incorrect format. (os error 11)";
        case 26: return "a sharing violation occurred";
        case 27:
        case 31: return "no application is associated with the installer";
        case 28:
        case 29:
        case 30: return "the DDE transaction failed";
        case 32: return "the specified DLL was not found";
        default: return fmt::format("ShellExecuteW failed with code {}", code);
    }
}

Status install_package(std::string_view bytes, const PendingUpdate& update, InstallHost& host) {
    const auto& settings = *update.settings;
    auto kind = detect_installer_kind(bytes);
    if (!kind) return fail(std::string(kInvalidFormat));

    // The kind is settled first, so unknown bytes create no folder. A return between here and
    // keep() deletes the folder with all that is in it.
    auto folder = TRY(installer_folder(settings));
    std::filesystem::path installer;
    switch (*kind) {
        case InstallerKind::Program: installer = folder.path() / "ombrix-installer"; break;
        case InstallerKind::Nsis: installer = folder.path() / "ombrix-installer.exe"; break;
        case InstallerKind::Msi: installer = folder.path() / "ombrix-installer.msi"; break;
        case InstallerKind::Zip: {
            auto files = TRY(unpack_zip(bytes, folder.path(), settings.package_limit));
            auto found = std::find_if(files.begin(), files.end(), [](const std::filesystem::path& file) {
                return has_extension(file, ".exe") || has_extension(file, ".msi");
            });
            // If several files match, the first in the order of unpack_zip's list is taken.
            if (found == files.end()) return fail(std::string(kNotInArchive));
            installer = *found;
            break;
        }
    }
    // For an archive the files are already in place. Mode 0700 gives the owner the right to
    // execute, without which the start would fail.
    if (*kind != InstallerKind::Zip) TRY_STATUS(folders::write_new_file(installer, bytes, 0700));

    if (*kind != InstallerKind::Program) {
        // Windows installers and archives holding one: no application of this system starts them.
        return fail(shell_execute_error_text(31));
    }
    InstallerOptions options{install_mode(settings), installer_args(settings), settings.relaunch, settings.program_args};
    auto command_line = program_command(installer.string(), options);
    process::Command command{.program = command_line.program, .args = command_line.params, .working_folder = folder.path()};
    // The installer is to outlive this program, so it does not share its input and outputs, and
    // the new session below detaches it from the terminal.
    command.in = command.out = command.err = process::Stdio::Null;
    command.group = process::Group::NewSession;
    // The installer starts before anything is ended: a start that fails leaves the program whole, with
    // its simulation, video exports, agent endpoints and pending updates as they were.
    TRY_STATUS(host.start(command));
    // The installer now runs from this folder. Without this call the destructor would delete it
    // under the running installer whenever end_process returns.
    folder.keep();
    // Only now that the installer runs does the program hand itself over: every resource closes and
    // what a normal exit ends (a running simulation, video exports) ends, then the process.
    host.clean_up();
    host.end_process(0);
    return {};
}

}  // namespace ombrix::updater
