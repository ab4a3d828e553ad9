#pragma once
// Crash reporting: a small client of the crash-report service's HTTP interface. Error events are
// queued and sent by a background thread; crashes (uncaught exceptions, fatal signals) are written to
// a spool file from the crashing thread and sent on the next start. Every event takes the identity
// stored when it is captured: an error event passes the identity hook when it is queued, and a crash
// records the identity in its spool file when it happens.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace ombrix::app::crash_report {

// The report address: scheme://<public key>@host[:port][/prefix]/<project number>.
struct Dsn {
    std::string scheme;
    std::string public_key;
    std::string host;  // with brackets for IPv6
    std::optional<std::uint16_t> port;
    std::string path_prefix;  // "" or "/prefix"
    std::string project;

    // Fails with "invalid value for DSN".
    static Result<Dsn> parse(std::string_view text);
    // Where events are posted.
    std::string store_url() const;
};

inline constexpr const char* kInvalidDsn = "invalid value for DSN";

// The report address this build was configured with (the build setting OMBRIX_CRASH_DSN); empty
// when none was set, and then nothing is ever sent.
std::string_view build_dsn();

// Reads one environment variable; absent when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

struct Options {
    std::optional<Dsn> dsn;  // none: nothing is sent and no crash is spooled
    std::string release;     // "ombrix-studio@<version>"
    std::string environment;
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    bool verify_certificates = true;
    double sample_rate = 1.0;
    std::size_t max_breadcrumbs = 100;
    bool release_health_sessions = false;
    std::filesystem::path spool_folder;
    std::chrono::milliseconds shutdown_timeout{2000};
};

// The options from the report address, the package version and the environment: the environment
// name from SENTRY_ENVIRONMENT (else "production"), the proxies from HTTP_PROXY/http_proxy and
// HTTPS_PROXY/https_proxy (the HTTPS proxy falls back to the HTTP one), and certificate checks off
// only when SSL_VERIFY is exactly "false". An empty address means no address; one that does not
// parse fails with "invalid value for DSN".
Result<Options> make_options(std::string_view dsn, std::string_view version, std::filesystem::path spool_folder,
                             const EnvLookup& env = process_env);

// The identity of the signed-in user that the web interface reported.
struct Identity {
    std::string user_id;
    std::optional<std::string> team_id;
    friend bool operator==(const Identity&, const Identity&) = default;
};

// Replaces the stored identity whole; none clears it. Holds the identity lock only for the swap.
void set_identity(std::optional<Identity> identity);
std::optional<Identity> identity();

// The signed-in user and team as pages set them. Process-wide; held by the crash reporter, which reads
// it for every report and keeps a copy ready for crash records.
using CrashIdentity = Identity;

class CrashReportIdentity {
public:
    static CrashReportIdentity& instance();
    void replace(std::optional<CrashIdentity> identity);
    std::optional<CrashIdentity> current() const;
};

struct SetCrashReportIdentityArgs {
    std::optional<std::string> user_id;
    std::optional<std::string> team_id;
};

// The command's body. A team without a user stores nothing, so it clears the identity like a sign-out.
void set_crash_report_identity(const SetCrashReportIdentityArgs& args);

// Runs for every error event when it is captured: removes the server name, and with an identity stored
// replaces the user by one that carries only the user id and, with a team id, sets the tag
// `cloud.team_id`. Never drops an event.
void crash_event_identity_hook(nlohmann::json& event);

// Keeps the client bound; dropping it sends what is still queued (waiting at most the shutdown
// time) and unbinds the client.
class Guard {
public:
    Guard() = default;
    Guard(Guard&&) noexcept;
    Guard& operator=(Guard&&) noexcept;
    ~Guard();
    bool active() const { return m_active; }
    // Closes the client now, as dropping the guard would.
    void reset();

private:
    friend Guard start(Options options);
    bool m_active = false;
};

// Starts the process-wide client: sends the crashes spooled by earlier runs, then installs the
// crash handlers. Without an address the client stays inactive.
Guard start(Options options);

// Start-up's form: the build's report address and the process environment, crashes spooled in the
// cache folder; an address that does not parse ends start-up with "invalid value for DSN" and exit
// code 101.
Guard start_or_exit(std::string_view version, std::string_view dsn = build_dsn());

// Queues an error event (no-op without an active client).
void capture_error(std::string_view type, std::string_view message);
// Remembers a breadcrumb for the events that follow (at most the configured number are kept).
void add_breadcrumb(std::string_view message);

// The desktop part carries a C++ runtime and a copy of this reporter of its own, while the one that
// runs for the process is the executable's. What the part's copy must pass on crosses as C calls:
// no object, allocation or exception goes from one runtime to the other.
struct Forward {
    // Stores the identity with the running reporter; a null user id clears it, a null team has none.
    void (*set_identity)(const char* user_id, const char* team_id) = nullptr;
    // Records an uncaught exception as the process's crash and ends the process. Null when the
    // running reporter has no crash handlers installed.
    [[noreturn]] void (*uncaught)(const char* type, const char* message) = nullptr;
};

// This copy's side for another part: its identity and its crash handlers.
Forward forward_to_this_reporter();

// Makes this copy pass every identity it is given on to `forward`, and, when `forward` records
// crashes, uncaught exceptions of this copy's C++ runtime as well. Ends when the guard is dropped.
class ForwardGuard {
public:
    explicit ForwardGuard(const Forward& forward);
    ForwardGuard(const ForwardGuard&) = delete;
    ForwardGuard& operator=(const ForwardGuard&) = delete;
    ~ForwardGuard();

private:
    bool m_terminate = false;
    std::terminate_handler m_previous = nullptr;
};

}  // namespace ombrix::app::crash_report
