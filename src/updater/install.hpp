#pragma once
// Installing a verified package: telling its kind from its first bytes, writing the installer into a
// new private folder from which programs may start, building its command line, and handing over to
// it. On this system the package is an installer program (an ELF file or a "#!" script) that is
// started in a session of its own; only once it runs does the program clean up and end. The Windows
// kinds are still recognised and their command lines built, but no application here can start them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/process.hpp"
#include "base/result.hpp"
#include "src/updater/release.hpp"

namespace ombrix::updater {

enum class InstallerKind { Zip, Nsis, Msi, Program };

// The kind by the first bytes: a ZIP signature, "MZ", the compound-file signature, or an ELF header
// or "#!" for an installer program.
std::optional<InstallerKind> detect_installer_kind(std::string_view bytes);

struct InstallerCommand {
    std::string program;
    std::vector<std::string> params;
    // The program and the parameters joined with single blanks.
    std::string line() const;
};

// The parts of an installer's command line that come from the settings and the running program.
struct InstallerOptions {
    InstallMode mode = InstallMode::Passive;
    std::vector<std::string> installer_args;
    bool relaunch = false;
    std::vector<std::string> program_args;
};

// msiexec with "/i", the package, the mode's switch, "/promptrestart", the extra arguments and, when
// relaunching, AUTOLAUNCHAPP and LAUNCHAPPARGS; `system_root` is the value of SYSTEMROOT, if set.
InstallerCommand msi_command(const std::string& msi, const InstallerOptions& options,
                             const std::optional<std::string>& system_root);
// The installer with the mode's switch, "/UPDATE", when relaunching "/R" (not in basicUi) and "/ARGS"
// with the program's arguments, then the extra arguments.
InstallerCommand nsis_command(const std::string& exe, const InstallerOptions& options);
// The installer program with "--passive" or "--quiet" (nothing in basicUi), "--update", the extra
// arguments and, when relaunching, "--relaunch" (not in basicUi) and "--args" followed by the
// program's arguments, which come last so that the installer can take the rest of the line.
InstallerCommand program_command(const std::string& program, const InstallerOptions& options);

// One argument quoted for a Windows command line, and one argument for an MSI property value.
std::string quote_windows_arg(std::string_view arg);
std::string escape_msi_property(std::string_view arg);

// The text for the value that starting a Windows installer through the shell returned (32 or below).
std::string shell_execute_error_text(int code);

inline constexpr std::string_view kInvalidFormat = "invalid updater binary format";
inline constexpr std::string_view kNotInArchive = "binary for the current target not found in the archive";

// What installing needs of the running program.
class InstallHost {
public:
    virtual ~InstallHost() = default;
    // Closes every resource of the application and its windows, and ends what a normal exit ends.
    virtual void clean_up() = 0;
    // Starts the installer in a session of its own without waiting for it.
    virtual Status start(const process::Command& command) = 0;
    // Ends the process at once with the code. Only a test's host returns.
    virtual void end_process(int code) = 0;
};

// Installs the package bytes of the pending update: kind, installer folder and installer, command
// line, start, then clean-up and end of the process. The folder is a new one under the temporary
// folder, or under the cache folder's `installers` when the temporary folder is mounted noexec. A
// failure at any step, the start included, has cleaned up nothing. Returns only when the host's
// end_process returns.
Status install_package(std::string_view bytes, const PendingUpdate& update, InstallHost& host);

}  // namespace ombrix::updater
