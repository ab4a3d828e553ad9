// Starting a simulation: the fresh scan, the build.gradle write, the Gradle process and its threads.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/os_error.hpp"
#include "base/utf8/utf8.hpp"
#include "src/lib/file_io.hpp"
#include "src/simulator/output.hpp"
#include "src/simulator/run_control.hpp"
#include "src/simulator/simulator.hpp"

namespace ombrix::simulator {

namespace {

// How long the waiter gives the readers, after the process has ended, to deliver what is still in
// the pipes. Gradle prints its error section right before it exits; a process it left running that
// still holds a pipe must not hold the report for longer than this.
constexpr std::chrono::milliseconds kReaderGrace{2000};

void wait_for_simulator(process::SupervisedChild child, framework::AppHandle& app, Simulator& state, std::string path,
                        std::shared_ptr<SimulatorOutput> output, std::shared_ptr<RunControl> control) {
    // A start that failed after creating this thread still owns nothing of the process: the child is
    // killed with its tree and reaped as it goes out of scope.
    if (!control->wait_for_release()) return;

    auto status = child.wait();
    bool success = status && status->success();
    // The run still counts as running while the readers file what the program printed last, so that
    // no new run can start, and announce itself, before this run's end is told.
    output->wait_for_readers(kReaderGrace);
    auto lines = output->report();
    {
        std::lock_guard lock(state.mutex());
        std::optional<RunningSimulation> taken = std::move(state.running());
        state.running().reset();
        std::string payload = exit_payload(path, taken && taken->stopped, success, lines);
        // Sent before the lock is released: the next start needs the lock, so its start event always
        // follows this end. Emitting only queues the event for the main thread.
        state.emit_unless_closing([&] { app.emit_json_text("simulator-exited", std::move(payload)); });
    }
    // Whatever the program left running stays supervised (and its output read) until it ends or the
    // application does; then the last of the tree is killed as the child goes out of scope.
    child.wait_tree(control->stop_fd());
}

// A thread of the run that tells the run when it has returned.
template <class Body>
std::thread run_thread(const std::shared_ptr<RunControl>& control, Body body) {
    return std::thread([control, body = std::move(body)]() mutable {
        body();
        control->thread_ended();
    });
}

}  // namespace

Status write_build_gradle(const std::string& project, const std::optional<std::string>& module, std::string_view text) {
    TRY_STATUS(files::refuse_nul(project));
    UniqueFd folder(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fail(last_os_text());
    if (module) {
        TRY_STATUS(files::refuse_nul(*module));
        folder = UniqueFd(::openat(folder.get(), module->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) return fail(last_os_text());
    }
    // Whole or not at all, keeping the old file's permissions; a link named build.gradle is replaced
    // itself, as the folder's own file.
    return folders::replace_file_at(folder.get(), "build.gradle",
                                    [text](int fd) { return files::write_all(fd, files::as_bytes(text)); },
                                    {.links = files::Links::Replace});
}

std::optional<std::string> wpilib_jdk(const LaunchSettings& settings, std::uint32_t year) {
    for (const char* variable : {"PUBLIC", "HOME"}) {
        auto base = settings.environment(variable);
        // An empty value would name a folder relative to wherever the program happens to run.
        if (!base || base->empty() || base->find('\0') != std::string::npos) continue;
        std::string folder = files::join_path(*base, fmt::format("wpilib/{}/jdk", year));
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return folder;
    }
    return std::nullopt;
}

Status start_simulation(framework::AppHandle& app, Simulator& state, const std::string& path,
                        const std::optional<std::string>& module, const std::vector<std::string>& changes) {
    std::unique_lock lock(state.mutex());
    if (state.running()) return fail("The simulator is already running");

    auto targets = TRY(find_simulation_targets(path));
    auto chosen = std::find_if(targets.begin(), targets.end(), [&](const SimulationTarget& target) {
        return target.module == module && target.changes == changes;
    });
    if (chosen == targets.end()) return fail("The Gradle project changed. Start the simulator again.");

    if (!changes.empty()) TRY_STATUS(write_build_gradle(path, chosen->module, chosen->patched_build_gradle));

    const LaunchSettings& settings = state.settings();
    process::Command command{.program = settings.shell, .args = {"gradlew", chosen->task}};
    command.working_folder = path;
    command.in = process::Stdio::Null;
    command.out = process::Stdio::Pipe;
    command.err = process::Stdio::Pipe;
    command.group = process::Group::NewSession;
    if (chosen->year) {
        if (auto jdk = wpilib_jdk(settings, *chosen->year)) command.environment.set("JAVA_HOME", *jdk);
    }
    auto child = process::spawn_supervised(command, settings.supervisor);
    if (!child) {
        // The shell itself missing is told apart from everything else that can keep it from starting.
        bool missing = ::access(settings.shell.c_str(), F_OK) != 0 && errno == ENOENT;
        return fail(fmt::format("Couldn't run Gradle: {}", missing ? "program not found" : child.error()));
    }

    auto output = std::make_shared<SimulatorOutput>();
    auto control = std::make_shared<RunControl>();
    auto pid = static_cast<std::uint32_t>(child->pid());
    auto tree = child->tree();
    std::vector<std::thread> threads;
    try {
        UniqueFd pipes[2] = {child->take_stdout(), child->take_stderr()};
        for (UniqueFd& pipe : pipes) {
            output->reader_started();
            try {
                threads.push_back(run_thread(control, [output, pipe = std::make_shared<UniqueFd>(std::move(pipe)),
                                                       stop = control->stop_fd()]() mutable {
                    read_simulator_output(output, std::move(*pipe), stop);
                }));
            } catch (...) {
                output->reader_ended();
                throw;
            }
        }
        threads.push_back(run_thread(control, [child = std::make_shared<process::SupervisedChild>(std::move(*child)), &app, &state,
                                               path, output, control]() mutable {
            wait_for_simulator(std::move(*child), app, state, path, output, control);
        }));
    } catch (const std::system_error& error) {
        // Without all three threads the run can't be watched: everything started so far ends here, and
        // the process with its tree, before the state could ever record it.
        tree.kill();
        control->release(false);
        control->stop();
        for (auto& thread : threads) thread.join();
        return fail(fmt::format("Couldn't run Gradle: {}", utf8::shown(error.code().message())));
    }
    state.running() = RunningSimulation{.path = path, .pid = pid, .stopped = false, .tree = tree};
    lock.unlock();

    state.adopt_threads(control, std::move(threads), tree);
    app.emit("simulator-started", path);
    control->release(true);
    return {};
}

}  // namespace ombrix::simulator
