#pragma once
// Host services that pages ask of the desktop: the recent-documents list and restarting the program.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/files/files.hpp"

namespace ombrix::app {

// The desktop's recent-documents list; the framework implements it on the main thread.
class RecentDocuments {
public:
    virtual ~RecentDocuments() = default;
    virtual void add(const std::string& path) = 0;
};

// The list as the desktop keeps it, through the framework.
class DesktopRecentDocuments final : public RecentDocuments {
public:
    // `app_name` is the program's name as the list shows it beside each entry.
    explicit DesktopRecentDocuments(std::string app_name) : m_app_name(std::move(app_name)) {}
    // Main thread only.
    void add(const std::string& path) override;

private:
    std::string m_app_name;
};

// What a restart needs of the running program; the framework implements it.
class RestartHost {
public:
    virtual ~RestartHost() = default;
    // Gives up the single-instance socket, so that the new process does not hand itself back to us.
    virtual void release_single_instance() = 0;
    // The executable path noted at start-up, or none when it could not be learnt.
    virtual std::optional<std::string> executable_path() = 0;
    // The arguments this process was started with, the program path left out.
    virtual std::vector<std::string> arguments() = 0;
    // Starts the executable without waiting for it; a failure goes unreported.
    virtual void spawn(const std::string& executable, const std::vector<std::string>& arguments) = 0;
    // Ends this process with the code.
    virtual void exit(int code) = 0;
};

// The restart of this very program: the executable path and arguments are noted at start-up, before
// anything could replace or remove the file; the new process is started in a session of its own and
// not waited for.
class ProcessRestart : public RestartHost {
public:
    // Notes the executable (through /proc/self/exe) and argv[1..]. `release` gives up the
    // single-instance socket; `end` ends this process with the code.
    static ProcessRestart note_at_start(int argc, char** argv, std::function<void()> release,
                                        std::function<void(int)> end);

    void release_single_instance() override;
    std::optional<std::string> executable_path() override { return m_executable; }
    std::vector<std::string> arguments() override { return m_arguments; }
    void spawn(const std::string& executable, const std::vector<std::string>& arguments) override;
    void exit(int code) override;

private:
    ProcessRestart() = default;
    std::optional<std::string> m_executable;
    std::vector<std::string> m_arguments;
    std::function<void()> m_release;
    std::function<void(int)> m_end;
};

// Adds the path to the recent documents on the main thread, at once when called there.
void note_recent_log(RecentDocuments& recent, const files::PathArgs& args);

// There is no jump list on this desktop, so there is nothing to clear; the page's own list is its own.
void clear_recent_logs();

// The host has no native passkey ceremony.
inline bool native_passkeys() { return false; }

// Starts the program anew with the same arguments and ends this process with code 0. Never returns to
// answer.
void relaunch(RestartHost& host);

}  // namespace ombrix::app
