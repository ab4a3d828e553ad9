#include "src/app/crash_report/spool.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/app/crash_report/crash_report.hpp"

namespace ombrix::app::crash_report {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kHeaderSize = 4096;

// Everything the handlers write is prepared here beforehand, so that they only copy bytes.
char g_path[4096];
char g_header[2][kHeaderSize];
std::size_t g_header_length[2];
std::atomic<int> g_header_index{0};
std::atomic<bool> g_written{false};
std::atomic<bool> g_installed{false};
std::mutex g_header_mutex;  // one writer of the header at a time
std::string g_release_line;
struct sigaction g_previous[std::size(kSignals)];
std::terminate_handler g_previous_terminate = nullptr;
std::unique_ptr<char[]> g_alt_stack;

// Values are written one per line; a line break or '%' inside a value is written as an escape.
std::string escaped(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '%') out += "%25";
        else if (c == '\n') out += "%0A";
        else if (c == '\r') out += "%0D";
        else out += c;
    }
    return out;
}

std::string unescaped(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        auto three = value.substr(i, 3);
        if (three == "%25") out += '%', i += 2;
        else if (three == "%0A") out += '\n', i += 2;
        else if (three == "%0D") out += '\r', i += 2;
        else out += value[i];
    }
    return out;
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n, size -= static_cast<std::size_t>(n);
    }
}

// Writes one record; only the first crash of the process is recorded.
void write_record(const char* kind_lines, std::size_t kind_length) {
    if (g_written.exchange(true)) return;
    int fd = ::open(g_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    write_all(fd, kind_lines, kind_length);
    int index = g_header_index.load();
    write_all(fd, g_header[index], g_header_length[index]);
    ::close(fd);
}

void on_fatal_signal(int signal) {
    int saved_errno = errno;
    char line[64] = "kind=signal\nsignal=";
    std::size_t length = std::strlen(line);
    char digits[12];
    int n = 0;
    for (unsigned value = static_cast<unsigned>(signal); n == 0 || value > 0; value /= 10)
        digits[n++] = static_cast<char>('0' + value % 10);
    while (n > 0) line[length++] = digits[--n];
    line[length++] = '\n';
    write_record(line, length);
    errno = saved_errno;
    // A library loaded later (the web engine's script runtime) may have put its own handler in front
    // of this one and call it as the previous handler; resetting on entry then resets that other
    // handler, which would catch the signal raised here again and again. Installing the default
    // action explicitly makes raising end the process as the signal would have, once the handlers
    // return.
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

// The type and message of the exception being handled, in the form a crash record gives them.
std::pair<std::string, std::string> describe_current_exception() {
    std::string type = "std::terminate", message = "terminate called without an active exception";
    if (auto current = std::current_exception()) {
        if (auto* info = abi::__cxa_current_exception_type()) {
            int status = 0;
            std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(info->name(), nullptr, nullptr, &status),
                                                             &std::free);
            type = status == 0 && name ? name.get() : info->name();
        }
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
            message = "uncaught exception";
        }
    }
    return {std::move(type), std::move(message)};
}

void on_terminate() {
    auto [type, message] = describe_current_exception();
    record_uncaught(type, message);
}

// Uncaught exceptions of this copy's runtime, recorded by the reporter of another part.
std::atomic<void (*)(const char*, const char*)> g_uncaught_forward{nullptr};

void on_terminate_forwarded() {
    auto [type, message] = describe_current_exception();
    g_uncaught_forward.load()(type.c_str(), message.c_str());
    std::abort();
}

void render_header(const std::optional<Identity>& identity) {
    std::string header = g_release_line;
    if (identity) {
        header += "user=" + escaped(identity->user_id) + "\n";
        if (identity->team_id) header += "team=" + escaped(*identity->team_id) + "\n";
    }
    if (header.size() > kHeaderSize) header.resize(kHeaderSize);  // never more than the buffer holds
    int next = 1 - g_header_index.load();
    std::memcpy(g_header[next], header.data(), header.size());
    g_header_length[next] = header.size();
    g_header_index.store(next);
}

}  // namespace

void install_crash_handlers(const std::filesystem::path& folder, std::string_view release,
                            std::string_view environment) {
    if (g_installed.exchange(true)) return;
    unsigned char random[8] = {};
    if (getrandom(random, sizeof random, 0) != sizeof random) std::memset(random, 0, sizeof random);
    std::string path = (folder / fmt::format("crash-{}-{:02x}.spool", ::getpid(),
                                             fmt::join(random, random + sizeof random, ""))).string();
    std::snprintf(g_path, sizeof g_path, "%s", path.c_str());
    {
        std::lock_guard lock(g_header_mutex);
        g_release_line = "release=" + escaped(release) + "\nenvironment=" + escaped(environment) + "\n";
        render_header(identity());
    }
    g_written = false;

    // Handlers run on a stack of their own, so that a stack overflow of the main thread is recorded too.
    constexpr std::size_t kAltStack = 64 * 1024;
    if (!g_alt_stack) {
        g_alt_stack = std::make_unique<char[]>(kAltStack);
        stack_t stack{};
        stack.ss_sp = g_alt_stack.get();
        stack.ss_size = kAltStack;
        sigaltstack(&stack, nullptr);
    }
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        struct sigaction action{};
        action.sa_handler = on_fatal_signal;
        action.sa_flags = SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaction(kSignals[i], &action, &g_previous[i]);
    }
    g_previous_terminate = std::set_terminate(on_terminate);
}

void record_uncaught(std::string_view type, std::string_view message) {
    auto lines = "kind=exception\ntype=" + escaped(type) + "\nmessage=" + escaped(message) + "\n";
    write_record(lines.data(), lines.size());
    std::abort();
}

bool crash_handlers_installed() { return g_installed; }

std::terminate_handler forward_uncaught(void (*uncaught)(const char* type, const char* message)) {
    g_uncaught_forward = uncaught;
    return std::set_terminate(on_terminate_forwarded);
}

void remove_crash_handlers() {
    if (!g_installed.exchange(false)) return;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    std::set_terminate(g_previous_terminate);
}

void spool_identity(const std::optional<Identity>& identity) {
    if (!g_installed) return;
    std::lock_guard lock(g_header_mutex);
    render_header(identity);
}

bool is_spool_file(const std::filesystem::path& path) {
    auto name = path.filename().string();
    return name.starts_with("crash-") && name.ends_with(".spool");
}

std::optional<nlohmann::json> event_from_spool(std::string_view record) {
    std::map<std::string, std::string> fields;
    while (!record.empty()) {
        auto end = record.find('\n');
        if (end == std::string_view::npos) break;  // a record cut short loses only its last line
        auto line = record.substr(0, end);
        record.remove_prefix(end + 1);
        auto eq = line.find('=');
        if (eq != std::string_view::npos) fields[std::string(line.substr(0, eq))] = unescaped(line.substr(eq + 1));
    }
    nlohmann::json exception;
    if (fields["kind"] == "signal") {
        int number = std::atoi(fields["signal"].c_str());
        const char* name = sigabbrev_np(number);
        exception = {{"type", name ? fmt::format("SIG{}", name) : fmt::format("signal {}", number)},
                     {"value", fmt::format("fatal signal {}", number)},
                     {"mechanism", {{"type", "signalhandler"}, {"handled", false}}}};
    } else if (fields["kind"] == "exception") {
        exception = {{"type", fields["type"]},
                     {"value", fields["message"]},
                     {"mechanism", {{"type", "terminate"}, {"handled", false}}}};
    } else {
        return std::nullopt;
    }
    nlohmann::json event = {{"level", "fatal"},
                            {"release", fields["release"]},
                            {"environment", fields["environment"]},
                            {"exception", {{"values", {exception}}}}};
    if (fields.contains("user")) event["user"] = {{"id", fields["user"]}};
    if (fields.contains("team")) event["tags"]["cloud.team_id"] = fields["team"];
    return event;
}

}  // namespace ombrix::app::crash_report
