#pragma once
// Crash spool: a crash is written to a file from the crashing thread, with only calls that are safe
// inside a signal handler, and turned into an event on the next start.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ombrix::app::crash_report {

struct Identity;

// Prepares the spool file name and installs the handlers for uncaught exceptions and fatal signals
// (segmentation fault, bus error, illegal instruction, arithmetic fault, abort). The handlers write
// one record and then let the process end as it would have without them.
void install_crash_handlers(const std::filesystem::path& folder, std::string_view release,
                            std::string_view environment);
// Puts back the handlers that were there before.
void remove_crash_handlers();

// Writes the record of an uncaught exception (when the handlers are installed) and aborts.
[[noreturn]] void record_uncaught(std::string_view type, std::string_view message);
bool crash_handlers_installed();

// Makes this runtime's uncaught exceptions go to `uncaught` with their type and message; answers the
// handler that was there before.
std::terminate_handler forward_uncaught(void (*uncaught)(const char* type, const char* message));

// Refreshes the identity that a crash record carries; called whenever it changes.
void spool_identity(const std::optional<Identity>& identity);

// The event for one spool record: a fatal event with the crash as its exception, the release,
// environment, user and team tag the process had when it crashed. Absent when the record is unreadable.
std::optional<nlohmann::json> event_from_spool(std::string_view record);

// Spool files are named crash-*.spool.
bool is_spool_file(const std::filesystem::path& path);

}  // namespace ombrix::app::crash_report
