/*
 * Starts a program detached from the console: start_desktop_program resolves the path of the
 * running executable and passes it to start_detached, which spawns it with null streams in a new
 * session.
 */
#include "src/agent/bridge/launch.hpp"

#include <unistd.h>

#include <array>
#include <climits>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/process/process.hpp"

namespace ombrix::agent::bridge {

Status start_desktop_program() {
    std::array<char, PATH_MAX> buffer{};
    // readlink writes no terminating null, so the string below is built from the returned length.
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length < 0) return fail(fmt::format("Couldn't open Divude: {}", last_os_text()));
    return start_detached(std::string(buffer.data(), static_cast<size_t>(length)));
}

Status start_detached(const std::string& program) {
    // No arguments: started this way the executable runs as the desktop program.
    process::Command command;
    command.program = program;
    command.in = process::Stdio::Null;
    command.out = process::Stdio::Null;
    command.err = process::Stdio::Null;
    command.group = process::Group::NewSession;
    auto started = process::spawn_detached(command);
    if (!started) return fail(fmt::format("Couldn't open Divude: {}", started.error()));
    return {};
}

}  // namespace ombrix::agent::bridge
