/*
 * Maps command names from a page to the functions that run them, and sees to the answers.
 * command_dispatcher finds the row by name, then runs it at once on the calling thread or as a job
 * on the blocking pool, as the row says. A run function reads its arguments and any shared state
 * from the call, stops at the first failure with that text, and otherwise turns the result into an
 * Answer; it does not answer the call itself. relaunch goes its own way, as its call is kept
 * without an answer.
 */
#include "src/lib/commands.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/task.hpp"
#include "src/lib/args.hpp"
#include "src/lib/files.hpp"
#include "src/lib/folders.hpp"
#include "src/lib/live_export.hpp"
#include "src/lib/name_index.hpp"
#include "src/lib/robot_project.hpp"
#include "src/lib/shell.hpp"
#include "src/lib/sync_lock.hpp"
#include "src/lib/transfers.hpp"
#include "src/lib/window_state.hpp"
#include "src/storage_sftp/commands.hpp"

namespace ombrix::files {

namespace {

using framework::Answer;
using framework::CommandCall;

// The text for a call from a web view that belongs to no window; every web view of this program is a
// window's, so pages never see it.
constexpr std::string_view kNoWindow = "the calling web view is not part of a window";

ArgSource args_of(const CommandCall& call) { return {call.name(), call.json()}; }

// Commands that keep something per window call this first, so a call without a window fails before
// its arguments or any state are looked at.
Result<std::string> window_label(const CommandCall& call) {
    if (!call.window()) return fail(std::string(kNoWindow));
    return call.window()->label();
}

Answer answer_of(Result<Bytes> bytes) {
    if (!bytes) return Answer::error(std::move(bytes.error()));
    return Answer::raw(std::move(*bytes));
}

Answer answer_of(Result<std::vector<std::string>> names) {
    if (!names) return Answer::error(std::move(names.error()));
    return Answer::json(nlohmann::json(std::move(*names)));
}

// Success without a value is sent as JSON null, so the page's call still completes.
Answer answer_of(Status status) {
    if (!status) return Answer::error(std::move(status.error()));
    return Answer::json(nullptr);
}

// A raw-body call as the body-taking commands read it: the body as it arrived, and the headers.
RawRequest raw_request(CommandCall& call) {
    // Only a call that is not raw has its JSON dereferenced; a raw body is taken out of the call,
    // so this can be done once per call.
    if (call.is_raw()) return {call.take_bytes(), call.headers()};
    return {*call.json(), call.headers()};
}

// ---- inline commands: answered before the dispatcher returns -------------------------------------

Answer run_read_file(CommandCall& call, const CommandServices&) {
    auto path = text_arg(args_of(call), "path");
    if (!path) return Answer::error(path.error());
    return answer_of(read_file({std::move(*path)}));
}

// The framework's asset scheme, which admits single files and refuses nothing.
class AppAssetScope : public AssetScope {
public:
    explicit AppAssetScope(framework::AppHandle& app) : m_app(app) {}
    Status allow_file(const std::string& path) override {
        m_app.allow_asset_file(path);
        return {};
    }

private:
    framework::AppHandle& m_app;
};

Answer run_allow_video(CommandCall& call, const CommandServices&) {
    auto path = text_arg(args_of(call), "path");
    if (!path) return Answer::error(path.error());
    // The adapter lives on the stack for this one call and borrows the app, so no reference to it
    // may outlast the call.
    AppAssetScope scope(*call.app());
    return answer_of(allow_video(scope, {std::move(*path)}));
}

Answer run_take_opened_log(CommandCall& call, const CommandServices&) {
    auto label = window_label(call);
    if (!label) return Answer::error(label.error());
    auto state = call.state<OpenedLog>("openedLog");
    if (!state) return Answer::error(state.error());
    auto location = take_opened_log(**state, *label);
    if (!location) return Answer::error(location.error());
    // There are three outcomes: a failure, answered above as an error; no log for this window,
    // answered as null; and a location, answered as an object with its kind and value.
    if (!*location) return Answer::json(nullptr);
    // "type" sorts before "value", so the object is written with its keys in that order.
    return Answer::json({{"type", (*location)->kind == LogLocation::Kind::Url ? "url" : "path"},
                         {"value", (*location)->value}});
}

Answer run_take_opened_link(CommandCall& call, const CommandServices&) {
    auto label = window_label(call);
    if (!label) return Answer::error(label.error());
    auto state = call.state<OpenedLink>("openedLink");
    if (!state) return Answer::error(state.error());
    auto link = take_opened_link(**state, *label);
    // No link is a normal outcome and is answered as null, not as an error.
    return Answer::json(link ? nlohmann::json(*link) : nlohmann::json(nullptr));
}

Answer run_set_window_has_source(CommandCall& call, const CommandServices&) {
    auto label = window_label(call);
    if (!label) return Answer::error(label.error());
    // Strictly a JSON boolean: 1 or "true" is refused, and the window's state is then left as it
    // was.
    auto has_source = bool_arg(args_of(call), "hasSource");
    if (!has_source) return Answer::error(has_source.error());
    auto state = call.state<WindowHasSource>("state");
    if (!state) return Answer::error(state.error());
    set_window_has_source(**state, *label, {*has_source});
    return Answer::json(nullptr);
}

Answer run_set_crash_report_identity(CommandCall& call, const CommandServices&) {
    auto user_id = optional_text_arg(args_of(call), "userId");
    if (!user_id) return Answer::error(user_id.error());
    // Both values are read before either is used, so a bad teamId leaves the identity as it was
    // even when userId was good. An absent or null value is passed on as none.
    auto team_id = optional_text_arg(args_of(call), "teamId");
    if (!team_id) return Answer::error(team_id.error());
    set_crash_report_identity({std::move(*user_id), std::move(*team_id)});
    return Answer::json(nullptr);
}

Answer run_lock_sync(CommandCall& call, const CommandServices& services) {
    auto label = window_label(call);
    if (!label) return Answer::error(label.error());
    auto state = call.state<SyncLock>("lock");
    if (!state) return Answer::error(state.error());
    framework::AppHandle* app = call.app();
    // The callback tells whether the window with the holder's label still exists. It captures the
    // app pointer by value, not the local variable by reference.
    SyncLockHost host{[app](std::string_view holder) { return app->window(holder) != nullptr; },
                      services.app_data_folder};
    auto held = lock_sync(**state, *label, host);
    if (!held) return Answer::error(held.error());
    return Answer::json(*held);
}

Answer run_create_robot_config(CommandCall& call, const CommandServices&) {
    auto folder = text_arg(args_of(call), "folder");
    if (!folder) return Answer::error(folder.error());
    auto contents = text_arg(args_of(call), "contents");
    if (!contents) return Answer::error(contents.error());
    // Both arguments have been checked by now, so a call with a bad one never gets as far as the
    // file work.
    return answer_of(create_robot_config({std::move(*folder), std::move(*contents)}));
}

Answer run_write_robot_config(CommandCall& call, const CommandServices&) {
    auto folder = text_arg(args_of(call), "folder");
    if (!folder) return Answer::error(folder.error());
    auto file = text_arg(args_of(call), "file");
    if (!file) return Answer::error(file.error());
    auto contents = text_arg(args_of(call), "contents");
    if (!contents) return Answer::error(contents.error());
    // The order of the braces has to match the struct's fields: folder, file, contents. All three
    // are strings, so the compiler would not notice a swap.
    return answer_of(write_robot_config({std::move(*folder), std::move(*file), std::move(*contents)}));
}

Answer run_save_live_export(CommandCall& call, const CommandServices&) {
    auto saved = save_live_export(raw_request(call));
    if (!saved) return Answer::error(saved.error());
    return Answer::json(*saved);
}

Answer run_note_recent_log(CommandCall& call, const CommandServices& services) {
    auto path = text_arg(args_of(call), "path");
    if (!path) return Answer::error(path.error());
    // Without a list of recent logs there is nothing to note, and the page still gets its null.
    if (services.recent) note_recent_log(*services.recent, {std::move(*path)});
    return Answer::json(nullptr);
}

Answer run_clear_recent_logs(CommandCall&, const CommandServices&) {
    clear_recent_logs();
    return Answer::json(nullptr);
}

Answer run_native_passkeys(CommandCall&, const CommandServices&) { return Answer::json(native_passkeys()); }

Answer run_reveal_window(CommandCall& call, const CommandServices&) {
    auto label = window_label(call);
    if (!label) return Answer::error(label.error());
    return Answer::json(nullptr);
}

Answer run_cancel_robot_download(CommandCall& call, const CommandServices&) {
    auto state = call.state<CancelDownload>("cancel");
    if (!state) return Answer::error(state.error());
    cancel_robot_download(**state);
    return Answer::json(nullptr);
}

Answer run_sftp_cancel_upload(CommandCall& call, const CommandServices&) {
    // The state that storage uploads register their cancel flags in.
    auto state = call.state<storage_sftp::SftpUploads>("uploads");
    if (!state) return Answer::error(state.error());
    auto upload_id = text_arg(args_of(call), "uploadId");
    if (!upload_id) return Answer::error(upload_id.error());
    storage_sftp::sftp_cancel_upload(**state, *upload_id);
    return Answer::json(nullptr);
}

// ---- commands whose file work runs on the blocking pool ------------------------------------------

Answer run_read_log(CommandCall& call, const CommandServices&) {
    auto path = text_arg(args_of(call), "path");
    if (!path) return Answer::error(path.error());
    // Reading the argument happens inside the pool job too, so even a missing path is answered
    // from there.
    return answer_of(read_log({std::move(*path)}));
}

Answer run_read_file_range(CommandCall& call, const CommandServices&) {
    auto source = args_of(call);
    auto path = text_arg(source, "path");
    if (!path) return Answer::error(path.error());
    // u64_arg refuses negative and fractional numbers, so -1 fails here and cannot wrap round to a
    // huge offset.
    auto offset = u64_arg(source, "offset");
    if (!offset) return Answer::error(offset.error());
    auto length = u64_arg(source, "length");
    if (!length) return Answer::error(length.error());
    return answer_of(read_file_range({std::move(*path), *offset, *length}));
}

Answer run_subfolders(CommandCall& call, const CommandServices&) {
    auto path = text_arg(args_of(call), "path");
    if (!path) return Answer::error(path.error());
    return answer_of(subfolders({std::move(*path)}));
}

Answer run_folder_files(CommandCall& call, const CommandServices&) {
    auto path = text_arg(args_of(call), "path");
    if (!path) return Answer::error(path.error());
    return answer_of(folder_files({std::move(*path)}));
}

Answer run_write_project_model(CommandCall& call, const CommandServices&) {
    // The body is taken out of the call on the pool thread; the dispatcher's shared pointer keeps
    // the call alive until then.
    return answer_of(write_project_model(raw_request(call)));
}

// ---- the table ------------------------------------------------------------------------------------

enum class Runs { Inline, BlockingPool };

// One command: its name, where it runs, and its function. `run` is null for relaunch, so that row
// must never be called through the pointer.
struct Row {
    std::string_view name;
    Runs runs;
    Answer (*run)(CommandCall&, const CommandServices&);
};

// The one list of commands; the name index and is_command both follow from it. An Inline row holds
// up the thread that dispatches until it is done, so work that may take long belongs in a
// BlockingPool row.
constexpr std::array kRows{
    Row{"read_file", Runs::Inline, run_read_file},
    Row{"read_log", Runs::BlockingPool, run_read_log},
    Row{"read_file_range", Runs::BlockingPool, run_read_file_range},
    Row{"allow_video", Runs::Inline, run_allow_video},
    Row{"subfolders", Runs::BlockingPool, run_subfolders},
    Row{"folder_files", Runs::BlockingPool, run_folder_files},
    Row{"take_opened_log", Runs::Inline, run_take_opened_log},
    Row{"take_opened_link", Runs::Inline, run_take_opened_link},
    Row{"set_window_has_source", Runs::Inline, run_set_window_has_source},
    Row{"set_crash_report_identity", Runs::Inline, run_set_crash_report_identity},
    Row{"lock_sync", Runs::Inline, run_lock_sync},
    Row{"create_robot_config", Runs::Inline, run_create_robot_config},
    Row{"write_robot_config", Runs::Inline, run_write_robot_config},
    Row{"write_project_model", Runs::BlockingPool, run_write_project_model},
    Row{"save_live_export", Runs::Inline, run_save_live_export},
    Row{"note_recent_log", Runs::Inline, run_note_recent_log},
    Row{"clear_recent_logs", Runs::Inline, run_clear_recent_logs},
    Row{"native_passkeys", Runs::Inline, run_native_passkeys},
    Row{"relaunch", Runs::Inline, nullptr},
    Row{"reveal_window", Runs::Inline, run_reveal_window},
    Row{"cancel_robot_download", Runs::Inline, run_cancel_robot_download},
    Row{"sftp_cancel_upload", Runs::Inline, run_sftp_cancel_upload},
};

// Names in the same order as the rows, so that a position found among the names is also the row's
// position: "read_log" is 1 in both.
constexpr auto kNames = [] {
    std::array<std::string_view, kRows.size()> names{};
    for (std::size_t i = 0; i < kRows.size(); ++i) names[i] = kRows[i].name;
    return names;
}();

constexpr NameIndex<kRows.size()> kIndex(kNames);

// relaunch never answers: its call is kept unanswered until the process has ended, so the page's call
// stays pending rather than failing as dropped.
void run_relaunch(CommandCall call, const CommandServices& services) {
    static std::mutex mutex;
    static std::vector<CommandCall> pending;
    {
        // The call is stored before the restart is asked for. Left in the parameter, it would be
        // destroyed on return and count as dropped. The list is static because it must outlive
        // this function, and the mutex covers calls that arrive on several threads.
        std::lock_guard lock(mutex);
        pending.push_back(std::move(call));
    }
    if (services.restart) relaunch(*services.restart);
}

}  // namespace

// Lets a caller ask about a name without giving up a call, which command_dispatcher takes by
// value. It is true for relaunch as well.
bool is_command(std::string_view name) { return kIndex.find(name).has_value(); }

bool command_dispatcher(CommandCall call, const CommandServices& services) {
    auto index = kIndex.find(call.name());
    // False means that the name is not in the table; the call has then been neither run nor
    // answered.
    if (!index) return false;
    const Row& row = kRows[*index];
    // This has to come before the Runs check: the row says Inline, but its function pointer is
    // null.
    if (row.name == "relaunch") {
        run_relaunch(std::move(call), services);
        return true;
    }
    if (row.runs == Runs::Inline) {
        // A command that throws still answers once, as a pool job that throws does.
        try {
            call.answer(row.run(call, services));
        } catch (...) {
            call.answer_error(runtime::task_failure_text(runtime::next_task_id(), std::current_exception()));
        }
        return true;
    }
    // The pool job owns the call; whatever way the job ends, the call is answered once: with the
    // command's answer, or with the pool's text for a job that threw or was cancelled.
    auto shared = std::make_shared<CommandCall>(std::move(call));
    // The job and its completion both need the call, hence the shared pointer. The services are
    // copied because the job can run after this function has returned, when the caller's reference
    // may be gone.
    services.pool->spawn([shared, run = row.run, services] { return Result<Answer>(run(*shared, services)); },
                         [shared](Result<Answer> answer) {
                             // A command that fails in the ordinary way still arrives here as an
                             // Answer holding an error. The other branch is for jobs that yielded
                             // no Answer at all.
                             if (answer) shared->answer(std::move(*answer));
                             else shared->answer_error(std::move(answer.error()));
                         });
    return true;
}

}  // namespace ombrix::files
