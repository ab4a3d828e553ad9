/*
 * Answers the commands that pages call by name. command_dispatcher looks the name up in an index
 * built from the constant row table, and the row decides whether the command runs on the calling
 * thread, on the blocking pool or as a coroutine on the runtime. Most command functions read
 * arguments and shared state, stop at the first failure with its text, hand the work to another
 * module and turn the result into an Answer. They return that answer instead of sending it, which
 * leaves the sending to the dispatcher. Only relaunch is deliberately left unanswered.
 */
#include "src/app/commands.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "base/json/json.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/task.hpp"
#include "framework/answer_buffer.hpp"
#include "src/agent/window/commands.hpp"
#include "src/agent/window/framework_channel.hpp"
#include "src/app/crash_report/crash_report.hpp"
#include "src/app/live_export.hpp"
#include "src/app/request_headers.hpp"
#include "src/app/robot_project.hpp"
#include "src/app/shell.hpp"
#include "src/app/sync_lock.hpp"
#include "src/app/transfers.hpp"
#include "src/camera_stream/camera_streams.hpp"
#include "src/capture/commands.hpp"
#include "src/common/args.hpp"
#include "src/common/name_index.hpp"
#include "src/common/window_state.hpp"
#include "src/files/answer_parts.hpp"
#include "src/files/files.hpp"
#include "src/files/folders.hpp"
#include "src/log_url/log_url.hpp"
#include "src/mcp_install/commands.hpp"
#include "src/new_window/new_window.hpp"
#include "src/simulator/commands.hpp"
#include "src/storage_sftp/commands.hpp"
#include "src/updater/commands.hpp"
#include "src/video/commands.hpp"

namespace ombrix::app {

namespace {

namespace asio = boost::asio;
using framework::Answer;
using framework::CommandCall;

// The text for a call from a web view that belongs to no window; every web view of this program is a
// window's, so pages never see it.
constexpr std::string_view kNoWindow = "the calling web view is not part of a window";

// Pairs the arguments with the command's name, which the argument errors need for their text (see
// connection_arg). A call with a bytes body has no JSON to read keys from.
common::ArgSource args_of(const CommandCall& call) { return {call.name(), call.json()}; }

// The label comes from the call itself and not from the arguments, so the commands that use it act
// for the window that called, whatever the page sends.
Result<std::string> window_label(const CommandCall& call) {
    if (!call.window()) return fail(std::string(kNoWindow));
    return call.window()->label();
}

// Success becomes a raw bytes answer rather than JSON. The bytes are moved, so a large file is not
// copied here.
Answer answer_of(Result<common::Bytes> bytes) {
    if (!bytes) return Answer::error(std::move(bytes.error()));
    return Answer::raw(std::move(*bytes));
}

// The names become a JSON array of strings in the order given; an empty list is answered as [] and
// not as null.
Answer answer_of(Result<std::vector<std::string>> names) {
    if (!names) return Answer::error(std::move(names.error()));
    return Answer::json(nlohmann::json(std::move(*names)));
}

// A success carries no value, so the page receives null for it.
Answer answer_of(Status status) {
    if (!status) return Answer::error(std::move(status.error()));
    return Answer::json(nullptr);
}

// A raw-body call as the body-taking commands read it: the body as it arrived, and the headers.
RawRequest raw_request(CommandCall& call) {
    // The body is taken out of the call rather than copied, so a command should build its raw
    // request once. The other branch relies on a call that is not raw having JSON.
    if (call.is_raw()) return {call.take_bytes(), call.headers()};
    return {*call.json(), call.headers()};
}

// ---- inline commands: answered before the dispatcher returns -------------------------------------

// The framework's asset scheme, which admits single files and refuses nothing.
class AppAssetScope : public files::AssetScope {
public:
    explicit AppAssetScope(framework::AppHandle& app) : m_app(app) {}
    Status allow_file(const std::string& path) override {
        m_app.allow_asset_file(path);
        return {};
    }

private:
    // Borrowed, not owned: the scope lives on the stack of one run_allow_video call and must not
    // outlive the app handle.
    framework::AppHandle& m_app;
};

// The path is checked before the scope is made, so a malformed call admits nothing to the asset
// scheme.
Answer run_allow_video(CommandCall& call, const CommandServices&) {
    auto path = common::read_path_arg(args_of(call), "path");
    if (!path) return Answer::error(path.error());
    AppAssetScope scope(*call.app());
    return answer_of(files::allow_video(scope, {std::move(*path)}));
}

// Has three outcomes: an error, null when no log waits for this window, or an object with the kind
// and the value of the location.
Answer run_take_opened_log(CommandCall& call, const CommandServices&) {
    auto label = window_label(call);
    if (!label) return Answer::error(label.error());
    auto state = call.state<common::OpenedLog>("openedLog");
    if (!state) return Answer::error(state.error());
    auto location = common::take_opened_log(**state, *label);
    if (!location) return Answer::error(location.error());
    // The result has two layers: the outer one was a failure, tested above; the inner one is empty
    // when there is nothing to hand over, which is no error.
    if (!*location) return Answer::json(nullptr);
    // "type" sorts before "value", so the object is written with its keys in that order.
    return Answer::json({{"type", (*location)->kind == common::LogLocation::Kind::Url ? "url" : "path"},
                         {"value", (*location)->value}});
}

// Unlike the opened log, the link is one plain optional text: the page receives the string itself,
// or null when none waits.
Answer run_take_opened_link(CommandCall& call, const CommandServices&) {
    auto label = window_label(call);
    if (!label) return Answer::error(label.error());
    auto state = call.state<common::OpenedLink>("openedLink");
    if (!state) return Answer::error(state.error());
    auto link = common::take_opened_link(**state, *label);
    return Answer::json(link ? nlohmann::json(*link) : nlohmann::json(nullptr));
}

// The label, the argument and the state are all in hand before anything is stored, so a call that
// fails leaves the window's earlier flag as it was.
Answer run_set_window_has_source(CommandCall& call, const CommandServices&) {
    auto label = window_label(call);
    if (!label) return Answer::error(label.error());
    auto has_source = common::bool_arg(args_of(call), "hasSource");
    if (!has_source) return Answer::error(has_source.error());
    auto state = call.state<common::WindowHasSource>("state");
    if (!state) return Answer::error(state.error());
    common::set_window_has_source(**state, *label, {*has_source});
    return Answer::json(nullptr);
}

// Both IDs are read before either is set. A bad teamId therefore leaves the whole earlier identity
// in place instead of pairing a new user with an old team.
Answer run_set_crash_report_identity(CommandCall& call, const CommandServices&) {
    auto user_id = common::optional_text_arg(args_of(call), "userId");
    if (!user_id) return Answer::error(user_id.error());
    auto team_id = optional_text_arg(args_of(call), "teamId");
    if (!team_id) return Answer::error(team_id.error());
    // The inner values are still optional: an ID that the page left out is passed on as absent,
    // and does not fail the call.
    crash_report::set_crash_report_identity({std::move(*user_id), std::move(*team_id)});
    return Answer::json(nullptr);
}

// The lock is asked for under the calling window's label, so the page cannot take it in another
// window's name.
Answer run_lock_sync(CommandCall& call, const CommandServices& services) {
    auto label = window_label(call);
    if (!label) return Answer::error(label.error());
    auto state = call.state<SyncLock>("lock");
    if (!state) return Answer::error(state.error());
    framework::AppHandle* app = call.app();
    // Lets lock_sync ask whether the window that holds the lock still exists: a label for which
    // the app finds no window belongs to a holder that is gone.
    SyncLockHost host{[app](std::string_view holder) { return app->window(holder) != nullptr; },
                      services.app_data_folder};
    auto held = lock_sync(**state, *label, host);
    if (!held) return Answer::error(held.error());
    return Answer::json(*held);
}

// The path is read even when there is no recent-logs service, so a malformed call fails the same
// way with or without it. Without the service a good call does nothing and answers null.
Answer run_note_recent_log(CommandCall& call, const CommandServices& services) {
    auto path = common::read_path_arg(args_of(call), "path");
    if (!path) return Answer::error(path.error());
    if (services.recent) note_recent_log(*services.recent, {std::move(*path)});
    return Answer::json(nullptr);
}

// Takes no arguments and has no failure to report, so the answer is null whatever was in the list.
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

// Takes no ID: the one shared CancelDownload state is all that the cancel works on. The null
// answer says that the request was made, not that a download has stopped.
Answer run_cancel_robot_download(CommandCall& call, const CommandServices&) {
    auto state = call.state<CancelDownload>("cancel");
    if (!state) return Answer::error(state.error());
    cancel_robot_download(**state);
    return Answer::json(nullptr);
}

Answer run_sftp_cancel_upload(CommandCall& call, const CommandServices&) {
    // The state that storage uploads register their cancel flags in.
    auto state = call.state<storage_sftp::SftpUploads>("uploads");
    // The state is looked up before the argument, so a missing state is reported ahead of a bad
    // uploadId.
    if (!state) return Answer::error(state.error());
    auto upload_id = common::text_arg(args_of(call), "uploadId");
    if (!upload_id) return Answer::error(upload_id.error());
    // The ID is one that the page chose itself and gave to sftp_upload as uploadId;
    // run_sftp_upload passes it on together with this same state.
    storage_sftp::sftp_cancel_upload(**state, *upload_id);
    return Answer::json(nullptr);
}

// The ID is the one that start_log_url answered with. Both commands reach the same
// ActiveUrlDownloads state, which is what lets this inline call affect a task on the runtime.
Answer run_cancel_log_url(CommandCall& call, const CommandServices&) {
    auto id = common::u64_arg(args_of(call), "id");
    if (!id) return Answer::error(id.error());
    auto downloads = call.state<log_url::ActiveUrlDownloads>("downloads");
    if (!downloads) return Answer::error(downloads.error());
    (*downloads)->cancel_download(*id);
    return Answer::json(nullptr);
}

// Answers with the ID that read_camera_stream and close_camera_stream expect. The stream is
// started under the window's label, and those two pass the label again beside the ID.
Answer run_start_camera_stream(CommandCall& call, const CommandServices&) {
    auto url = common::text_arg(args_of(call), "url");
    if (!url) return Answer::error(url.error());
    auto streams = call.state<camera_stream::ActiveCameraStreams>("streams");
    if (!streams) return Answer::error(streams.error());
    auto label = window_label(call);
    if (!label) return Answer::error(label.error());
    auto id = (*streams)->start_camera_stream(*label, *url);
    if (!id) return Answer::error(id.error());
    return Answer::json(*id);
}

// The label goes along with the ID, so the streams are told which window asks and not just which
// stream is meant.
Answer run_close_camera_stream(CommandCall& call, const CommandServices&) {
    auto id = common::u64_arg(args_of(call), "id");
    if (!id) return Answer::error(id.error());
    auto streams = call.state<camera_stream::ActiveCameraStreams>("streams");
    if (!streams) return Answer::error(streams.error());
    auto label = window_label(call);
    if (!label) return Answer::error(label.error());
    (*streams)->close_camera_stream(*label, *id);
    return Answer::json(nullptr);
}

// ---- commands whose file work runs on the blocking pool ------------------------------------------
// Every read or write of a file that a page names runs here, never on the window loop's thread: a slow
// disk, a large file or a network share holds up no window.

Answer run_read_file(CommandCall& call, const CommandServices&) {
    // The path is the only argument; how the contents reach the page is the answer buffer's
    // concern, which read_file fills.
    auto path = common::read_path_arg(args_of(call), "path");
    if (!path) return Answer::error(path.error());
    // Where the page takes memory files, the file goes into one without passing through the host.
    framework::AnswerBuffer out(call);
    // The buffer is turned into an answer only after a successful read; on a failure it is dropped
    // and the page gets the error's text alone.
    if (auto read = files::read_file({std::move(*path)}, out); !read) return Answer::error(std::move(read.error()));
    return out.answer();
}

// Both arguments are read before the project code runs, so a call without contents does not touch
// the folder.
Answer run_create_robot_config(CommandCall& call, const CommandServices&) {
    auto folder = common::read_path_arg(args_of(call), "folder");
    if (!folder) return Answer::error(folder.error());
    auto contents = common::text_arg(args_of(call), "contents");
    if (!contents) return Answer::error(contents.error());
    return answer_of(create_robot_config({std::move(*folder), std::move(*contents)}));
}

// Differs from run_create_robot_config in that the page also names the file. That name is read as
// text, while the folder is read as a path.
Answer run_write_robot_config(CommandCall& call, const CommandServices&) {
    auto folder = common::read_path_arg(args_of(call), "folder");
    if (!folder) return Answer::error(folder.error());
    auto file = common::text_arg(args_of(call), "file");
    if (!file) return Answer::error(file.error());
    auto contents = text_arg(args_of(call), "contents");
    if (!contents) return Answer::error(contents.error());
    return answer_of(write_robot_config({std::move(*folder), std::move(*file), std::move(*contents)}));
}

// The export arrives as the request's body, with the headers beside it, so there are no named
// arguments to read here. A success answers with the value that save_live_export returns.
Answer run_save_live_export(CommandCall& call, const CommandServices&) {
    auto saved = save_live_export(raw_request(call));
    if (!saved) return Answer::error(saved.error());
    return Answer::json(*saved);
}

// Reads the log in one of two ways, depending on whether the call offers a sink for raw parts. The
// errors of the path argument are answered before that choice.
Answer run_read_log(CommandCall& call, const CommandServices&) {
    auto path = common::read_path_arg(args_of(call), "path");
    if (!path) return Answer::error(path.error());
    // Where the page can take the log in parts, they go to it while the rest still decodes.
    if (auto sink = call.raw_parts()) {
        // The parts object must outlive read_log, which is given its address. The read runs first,
        // as the argument, and finish then turns its result into the answer that closes the
        // sequence.
        files::AnswerParts parts(std::move(sink));
        return parts.finish(files::read_log({std::move(*path), call.page_left()}, &parts));
    }
    // Without a sink the same reader is called with no parts object, and the whole log goes out as
    // one answer.
    return answer_of(files::read_log({std::move(*path), call.page_left()}));
}

// Offset and length are read as unsigned 64-bit numbers and passed on unchanged. What happens to a
// range that reaches past the end of the file is up to read_file_range.
Answer run_read_file_range(CommandCall& call, const CommandServices&) {
    auto source = args_of(call);
    auto path = common::read_path_arg(source, "path");
    if (!path) return Answer::error(path.error());
    auto offset = common::u64_arg(source, "offset");
    if (!offset) return Answer::error(offset.error());
    auto length = u64_arg(source, "length");
    if (!length) return Answer::error(length.error());
    framework::AnswerBuffer out(call);
    // As in run_read_file, the buffer is used only when the read succeeded, so a failed read does
    // not answer with part of the range.
    if (auto read = files::read_file_range({std::move(*path), *offset, *length}, out); !read)
        return Answer::error(std::move(read.error()));
    return out.answer();
}

// Runs on the pool because listing a folder on a slow or remote disk can take as long as reading a
// file.
Answer run_subfolders(CommandCall& call, const CommandServices&) {
    auto path = common::read_path_arg(args_of(call), "path");
    if (!path) return Answer::error(path.error());
    return answer_of(files::subfolders({std::move(*path)}));
}

Answer run_folder_files(CommandCall& call, const CommandServices&) {
    auto path = common::read_path_arg(args_of(call), "path");
    if (!path) return Answer::error(path.error());
    return answer_of(files::folder_files({std::move(*path)}));
}

// The model travels as the request's body, and a success is answered with null.
Answer run_write_project_model(CommandCall& call, const CommandServices&) {
    return answer_of(write_project_model(raw_request(call)));
}

// ---- storage commands: tasks on the runtime that answer when their transfer or listing ends ---------

using TaskCall = std::shared_ptr<CommandCall>;
using Task = asio::awaitable<Answer>;
// The storage commands' argument records are built as named values before the call: a braced
// temporary passed straight into a coroutine is destroyed twice by this compiler.

Result<storage_sftp::StorageConnection> connection_arg(const common::ArgSource& source) {
    // The pointer refers to a value inside the call's arguments, so it is used here at once and
    // not kept; the connection built from it stands on its own.
    const nlohmann::json* value = TRY(common::value_arg(source, "connection"));
    auto connection = storage_sftp::deserialize_storage_connection(*value);
    // The deserializer knows neither the command nor the key, so both are added here, giving the
    // text the form of the other argument errors.
    if (!connection) return fail(common::invalid_args_text(source.command, "connection", connection.error()));
    return std::move(*connection);
}

// The storage transfers post their progress as decimal text; the channel carries it as a JSON number.
storage_sftp::ProgressChannel progress_channel(const CommandCall& call, std::uint32_t id) {
    // The sender is captured by value, because the transfer calls this function long after
    // progress_channel has returned.
    return [sender = call.channel(id)](const std::string& count) {
        // The text "1048576" is sent as the number 1048576. The function returns false when the
        // text is not JSON, in which case nothing is sent, or when the send itself reports false.
        auto value = json::parse(count);
        return value && sender.send(std::move(*value));
    };
}

// Returns by value, so the calling coroutine keeps a host of its own in its frame while the
// transfer is suspended. Services without a storage host get the defaults.
storage_sftp::StorageHost storage_host(const CommandServices& services) {
    return services.storage ? *services.storage : storage_sftp::StorageHost::defaults();
}

// Needs the call as well as the bytes, because the framework's raw_answer chooses the form of the
// answer with its help.
Answer answer_of(const CommandCall& call, Result<std::string> bytes) {
    if (!bytes) return Answer::error(std::move(bytes.error()));
    return framework::raw_answer(call, *bytes);
}

// Each file becomes an object with path, size and modified, in the order of the listing. An empty
// listing is answered as [].
Answer answer_of(Result<std::vector<storage_sftp::StorageFile>> files) {
    if (!files) return Answer::error(std::move(files.error()));
    auto list = nlohmann::json::array();
    for (const auto& file : *files)
        list.push_back({{"path", file.path}, {"size", file.size}, {"modified", file.modified}});
    return Answer::json(std::move(list));
}

// What every storage command but sftp_write reads, in the order the page gives it: the connection,
// the named text arguments, the progress channel when the command has one, then the shared sessions.
struct StorageRequest {
    // Moved out into the command's own argument record, so it must not be read from the request
    // afterwards.
    storage_sftp::StorageConnection connection;
    // Holds the values in the order of the keys given to storage_request; the commands pick them
    // by position.
    std::vector<std::string> texts;
    // Stays 0 for commands that name no channel key, so only upload and download may use it.
    std::uint32_t channel = 0;
    // Not owned: it points to the sessions in the app's shared state, which the storage commands
    // have in common. It is set whenever storage_request succeeds.
    storage_sftp::SftpServers* servers = nullptr;
};

// Stops at the first part that fails, so a call with a bad connection and a bad path reports the
// connection. The keys path and localPath, given in that order, put the storage path in texts[0]
// and the local path in texts[1].
Result<StorageRequest> storage_request(const CommandCall& call, std::initializer_list<std::string_view> text_keys,
                                       std::optional<std::string_view> channel_key = std::nullopt) {
    const common::ArgSource source = args_of(call);
    StorageRequest request;
    request.connection = TRY(connection_arg(source));
    for (auto key : text_keys) {
        // The one local path among them is read as a path, the storage paths as text.
        request.texts.push_back(TRY(key == "localPath" ? common::read_path_arg(source, key) : common::text_arg(source, key)));
    }
    // A command that passes no key does not look for a channel, so the page need not send one.
    if (channel_key) request.channel = TRY(common::channel_arg(source, *channel_key));
    request.servers = TRY(call.state<storage_sftp::SftpServers>("servers"));
    return request;
}

// The call comes as a shared pointer held by value, which keeps it alive in the coroutine's frame
// while the listing is suspended. No text keys are given, as a listing needs only the connection.
Task run_sftp_list(TaskCall call, CommandServices) {
    auto request = storage_request(*call, {});
    if (!request) co_return Answer::error(request.error());
    storage_sftp::ListArgs args{std::move(request->connection)};
    co_return answer_of(co_await storage_sftp::sftp_list(*request->servers, std::move(args)));
}

// The contents are answered as bytes through the overload that also takes the call, not as a JSON
// string.
Task run_sftp_read(TaskCall call, CommandServices) {
    auto request = storage_request(*call, {"path"});
    if (!request) co_return Answer::error(request.error());
    storage_sftp::ReadArgs args{std::move(request->connection), std::move(request->texts[0])};
    co_return answer_of(*call, co_await storage_sftp::sftp_read(*request->servers, std::move(args)));
}

// The body is the content to write, so there is no room for named arguments: the connection and
// the path come in request headers instead, and storage_request cannot be used.
Task run_sftp_write(TaskCall call, CommandServices) {
    RawRequest request = raw_request(*call);
    auto connection_text = read_request_header(request.headers, "ombrix-connection");
    if (!connection_text) co_return Answer::error(connection_text.error());
    // A header can fail in two ways, by not being JSON or by being JSON that describes no
    // connection. Both get the same opening words followed by the particular cause.
    auto connection_json = json::parse(*connection_text);
    if (!connection_json)
        co_return Answer::error(fmt::format("Couldn't read the ombrix-connection header: {}", connection_json.error()));
    auto connection = storage_sftp::deserialize_storage_connection(*connection_json);
    if (!connection)
        co_return Answer::error(fmt::format("Couldn't read the ombrix-connection header: {}", connection.error()));
    auto path = read_request_header(request.headers, "ombrix-path");
    if (!path) co_return Answer::error(path.error());
    auto servers = call->state<storage_sftp::SftpServers>("servers");
    if (!servers) co_return Answer::error(servers.error());
    std::string body;
    // Bytes are written as they arrived. A body that came as JSON is turned back into compact text
    // first, so {"a": 1} is stored as {"a":1}.
    if (auto* bytes = std::get_if<common::Bytes>(&request.body)) body.assign(bytes->begin(), bytes->end());
    else body = std::get<nlohmann::json>(request.body).dump();
    storage_sftp::WriteArgs args{std::move(*connection), std::move(*path), std::move(body)};
    co_return answer_of(co_await storage_sftp::sftp_write(**servers, std::move(args)));
}

// texts[0] is the path of the folder to make; the single key given to storage_request guarantees
// that it is there.
Task run_sftp_mkdir(TaskCall call, CommandServices) {
    auto request = storage_request(*call, {"path"});
    if (!request) co_return Answer::error(request.error());
    storage_sftp::MkdirArgs args{std::move(request->connection), std::move(request->texts[0])};
    co_return answer_of(co_await storage_sftp::sftp_mkdir(*request->servers, std::move(args)));
}

// Needs two shared states: the sessions, which storage_request fetches, and the uploads, through
// which sftp_cancel_upload can reach this transfer while it runs.
Task run_sftp_upload(TaskCall call, CommandServices services) {
    auto request = storage_request(*call, {"localPath", "path", "uploadId"}, "onProgress");
    if (!request) co_return Answer::error(request.error());
    auto uploads = call->state<storage_sftp::SftpUploads>("uploads");
    if (!uploads) co_return Answer::error(uploads.error());
    // A named local, because it must stay valid in this coroutine's frame until the awaited upload
    // has ended.
    auto host = storage_host(services);
    auto& texts = request->texts;
    // The positions follow the key list above: texts[0] is the local path, texts[1] the storage
    // path and texts[2] the upload ID. A change to that list must be made here too.
    storage_sftp::UploadArgs args{std::move(request->connection), std::move(texts[0]), std::move(texts[1]),
                                  std::move(texts[2]), progress_channel(*call, request->channel)};
    auto sent = co_await storage_sftp::sftp_upload(*request->servers, **uploads, host, std::move(args));
    if (!sent) co_return Answer::error(std::move(sent.error()));
    // A finished upload answers with the value that sftp_upload returned, unlike the commands that
    // answer null.
    co_return Answer::json(*sent);
}

// The two paths come in the opposite order from run_sftp_upload: here texts[0] is the storage path
// and texts[1] the local one. No upload ID is read, so sftp_cancel_upload does not apply to a
// download.
Task run_sftp_download(TaskCall call, CommandServices services) {
    auto request = storage_request(*call, {"path", "localPath"}, "onProgress");
    if (!request) co_return Answer::error(request.error());
    auto host = storage_host(services);
    storage_sftp::DownloadArgs args{std::move(request->connection), std::move(request->texts[0]),
                                    std::move(request->texts[1]), progress_channel(*call, request->channel)};
    co_return answer_of(co_await storage_sftp::sftp_download(*request->servers, host, std::move(args)));
}

// Uses the shared sessions like the other storage commands; a success is answered with null.
Task run_sftp_remove(TaskCall call, CommandServices) {
    auto request = storage_request(*call, {"path"});
    if (!request) co_return Answer::error(request.error());
    storage_sftp::RemoveArgs args{std::move(request->connection), std::move(request->texts[0])};
    co_return answer_of(co_await storage_sftp::sftp_remove(*request->servers, std::move(args)));
}

// The keys from and to fill texts[0] and texts[1]. The order matters, since both are plain strings
// and the compiler would not notice an exchange.
Task run_sftp_rename(TaskCall call, CommandServices) {
    auto request = storage_request(*call, {"from", "to"});
    if (!request) co_return Answer::error(request.error());
    storage_sftp::RenameArgs args{std::move(request->connection), std::move(request->texts[0]),
                                  std::move(request->texts[1])};
    co_return answer_of(co_await storage_sftp::sftp_rename(*request->servers, std::move(args)));
}

// ---- MCP server registration -----------------------------------------------------------------------

Answer run_mcp_config(CommandCall&, const CommandServices&) {
    // The absence of a configuration is a normal outcome and reaches the page as null, not as an
    // error.
    auto config = mcp_install::mcp_config();
    return Answer::json(config ? nlohmann::json(*config) : nlohmann::json(nullptr));
}

// The registration waits for the agent's own command to exit; it does so on the runtime worker that
// runs the task, without yielding.
Task run_install_mcp(TaskCall call, CommandServices) {
    if (call->is_raw()) {
        // A bytes payload has no keys; the shared reader words that fault.
        auto agent = common::value_arg(args_of(*call), "agent");
        co_return Answer::error(agent ? std::string() : agent.error());
    }
    // Dereferencing is allowed here because the raw case has already returned above.
    auto args = mcp_install::read_install_mcp_args(*call->json());
    if (!args) co_return Answer::error(args.error());
    co_return answer_of(mcp_install::install_mcp(*args));
}

// Contains no suspension; it is a coroutine so that it fits the table's task rows. The agents keep
// the order in which mcp_agents lists them.
Task run_mcp_agents(TaskCall, CommandServices) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& agent : mcp_install::mcp_agents()) list.push_back({{"id", agent.id}, {"name", agent.name}});
    co_return Answer::json(std::move(list));
}

// ---- the window side of the agent ------------------------------------------------------------------

// A task whose body never suspends: it stores the page's channel, fails the requests of the earlier
// page and starts the window's socket server on the same runtime the first time.
Task run_agent_listen(TaskCall call, CommandServices services) {
    // The label, the windows and the channel are checked before agent_listen is called, so a
    // malformed call leaves the channel of the earlier page in use.
    auto label = window_label(*call);
    if (!label) co_return Answer::error(label.error());
    auto windows = call->state<agent::window::AgentWindows>("windows");
    if (!windows) co_return Answer::error(windows.error());
    auto channel = common::channel_arg(args_of(*call), "channel");
    if (!channel) co_return Answer::error(channel.error());
    // Wraps the framework's channel in the page channel type of the agent code. It is shared
    // because it stays in use after this call has been answered.
    auto page = std::make_shared<agent::window::FrameworkPageChannel>(call->channel(*channel));
    // Dereferencing io needs no check: the dispatcher starts a task only when there is a runtime.
    // window_runs_command is what tells the server which command names belong to windows.
    co_return answer_of(agent::window::agent_listen(**windows, *label, std::move(page), *services.io,
                                                    agent::window::window_runs_command));
}

Answer run_agent_respond(CommandCall& call, const CommandServices&) {
    auto label = window_label(call);
    if (!label) return Answer::error(label.error());
    auto windows = call.state<agent::window::AgentWindows>("windows");
    if (!windows) return Answer::error(windows.error());
    // A raw call has no JSON, so a null value takes its place and the argument reader words the
    // error instead of a null pointer being followed.
    static const nlohmann::json no_arguments;
    auto args = agent::window::read_agent_respond_args(call.json() ? *call.json() : no_arguments);
    if (!args) return Answer::error(args.error());
    // The label tells the agent code whose request is being answered, so the page's response is
    // matched within its own window.
    agent::window::agent_respond(**windows, *label, std::move(*args));
    return Answer::json(nullptr);
}

// ---- logs from URLs and camera streams: tasks that wait on the network -----------------------------

Task run_start_log_url(TaskCall call, CommandServices services) {
    // The arguments, the label and the downloads are checked before any network work, and the
    // first one missing ends the task.
    const common::ArgSource source = args_of(*call);
    auto url = common::text_arg(source, "url");
    if (!url) co_return Answer::error(url.error());
    auto channel = common::channel_arg(source, "onEvent");
    if (!channel) co_return Answer::error(channel.error());
    auto label = window_label(*call);
    if (!label) co_return Answer::error(label.error());
    auto downloads = call->state<log_url::ActiveUrlDownloads>("downloads");
    if (!downloads) co_return Answer::error(downloads.error());
    // This command's failures are objects with kind and message, so the missing client is reported
    // in that form too, and not as plain text as in run_read_camera_stream.
    if (!services.http) co_return Answer::error_value({{"kind", "network"}, {"message", "error building client"}});
    // Gathers what the download needs from the app, so that it does not depend on the command
    // call. The window may be dereferenced in window_open because window_label has already
    // established that the call has one.
    log_url::LogUrlHost host{
        .engine = services.http,
        .downloads = *downloads,
        .executor = services.io->get_executor(),
        .version = services.version,
        .window_open = [window = call->window()] { return window->is_open(); },
        .page_left = call->page_left(),
    };
    auto started = co_await log_url::start_log_url(std::move(host), std::move(*label), std::move(*url),
                                                   call->channel(*channel));
    // The kind is passed through beside the message, so the page can tell the sorts of failure
    // apart without reading the text.
    if (!started) co_return Answer::error_value({{"kind", started.error().kind}, {"message", started.error().message}});
    // A header that the server did not send becomes null, so the page finds the same four keys in
    // every successful answer.
    auto optional = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); };
    // A JSON object of this library sorts its keys, which would put contentDisposition first and
    // id last. The value is therefore used for its parts, and the text is put together separately.
    nlohmann::json value = {{"id", started->id},
                            {"finalUrl", started->final_url},
                            {"contentDisposition", optional(started->content_disposition)},
                            {"contentLength", optional(started->content_length)}};
    // The page receives the record's fields in their order.
    std::string text = fmt::format(R"({{"id":{},"finalUrl":{},"contentDisposition":{},"contentLength":{}}})",
                                   value["id"].dump(), value["finalUrl"].dump(), value["contentDisposition"].dump(),
                                   value["contentLength"].dump());
    // Both forms are handed over: the value for code that reads the answer as JSON, and the text
    // that fixes the order of the keys.
    co_return Answer::json_text(std::move(value), std::move(text));
}

// Waits for data of a stream that start_camera_stream opened and answers with it as raw bytes. The
// label is passed beside the ID, as it is when the stream is closed.
Task run_read_camera_stream(TaskCall call, CommandServices services) {
    auto id = common::u64_arg(args_of(*call), "id");
    if (!id) co_return Answer::error(id.error());
    auto streams = call->state<camera_stream::ActiveCameraStreams>("streams");
    if (!streams) co_return Answer::error(streams.error());
    auto label = window_label(*call);
    if (!label) co_return Answer::error(label.error());
    // Checked before the await because the client is passed by reference; the task's own copy of
    // the services stays in its frame meanwhile.
    if (!services.http) co_return Answer::error("error building client");
    auto bytes = co_await (*streams)->read_camera_stream(*services.http, std::move(*label), *id);
    if (!bytes) co_return Answer::error(std::move(bytes.error()));
    co_return Answer::raw(std::move(*bytes));
}

// ---- windows: built on the main thread, which the task waits for -----------------------------------

Task run_new_window(TaskCall call, CommandServices) { co_return new_window::new_window(*call); }

// There is no co_await in this task or the one above, so a wait inside the call holds the runtime
// worker that runs it.
Task run_new_source_window(TaskCall call, CommandServices) { co_return new_window::new_source_window(*call); }

// ---- the simulator: inline, holding the main thread through a start or a kill ---------------------

Answer run_simulator_targets(CommandCall& call, const CommandServices&) { return simulator::simulator_targets(call); }
// The simulator functions read their own arguments from the call and return a finished answer, so
// nothing is checked or converted here.
Answer run_simulator_running(CommandCall& call, const CommandServices&) { return simulator::simulator_running(call); }
Answer run_start_simulator(CommandCall& call, const CommandServices&) { return simulator::start_simulator(call); }
Answer run_stop_simulator(CommandCall& call, const CommandServices&) { return simulator::stop_simulator(call); }
// ---- captures and video exports: tasks that wait for the main thread's capture --------------------

Task run_save_capture(TaskCall call, CommandServices) { co_return co_await capture::save_capture(*call); }
// The inner coroutine receives a reference to the call. This wrapper's shared pointer keeps the
// call alive until the awaited work has finished, which also holds for the video commands below.
Task run_copy_capture(TaskCall call, CommandServices) { co_return co_await capture::copy_capture(*call); }
Task run_start_video(TaskCall call, CommandServices) { co_return co_await video::start_video(*call); }
Task run_add_video_frame(TaskCall call, CommandServices) { co_return co_await video::add_video_frame(*call); }
Task run_finish_video(TaskCall call, CommandServices) { co_return co_await video::finish_video(*call); }
Task run_cancel_video(TaskCall call, CommandServices) { co_return co_await video::cancel_video(*call); }
// ---- the updater: tasks that answer with the updater service's texts --------------------------------

Task run_check_release_channel(TaskCall call, CommandServices) {
    // The label is a local of this coroutine and stays valid while the updater is awaited. Calls
    // from outside a window are refused before the updater is reached.
    auto label = window_label(*call);
    if (!label) co_return Answer::error(label.error());
    co_return co_await updater::check_release_channel(call, *label);
}

// The updater is given the shared pointer itself and not a reference, so it can keep the call
// alive on its own.
Task run_download_update(TaskCall call, CommandServices) {
    auto label = window_label(*call);
    if (!label) co_return Answer::error(label.error());
    co_return co_await updater::download_update(call, *label);
}

Task run_install_update(TaskCall call, CommandServices) {
    auto label = window_label(*call);
    if (!label) co_return Answer::error(label.error());
    co_return co_await updater::install_update(call, *label);
}

// ---- the table ------------------------------------------------------------------------------------

enum class Runs { Inline, BlockingPool, Task };

// One command of the table. A row carries either run or task, matching its way of running;
// relaunch carries neither, because the dispatcher handles it by name.
struct Row {
    using Run = Answer (*)(CommandCall&, const CommandServices&);
    using RunTask = Task (*)(TaskCall, CommandServices);

    // For inline and pool commands. Runs::Task must not be passed here, since task would stay null
    // and the dispatcher would call it.
    constexpr Row(std::string_view name, Runs runs, Run run) : name(name), runs(runs), run(run) {}
    // Task rows need no way of running spelled out: the function's type selects this constructor,
    // which sets Runs::Task itself.
    constexpr Row(std::string_view name, RunTask task) : name(name), runs(Runs::Task), task(task) {}

    std::string_view name;
    // Decides the thread as well as the form: Inline holds the caller's thread until the command
    // is done, so work that may take long belongs in another kind of row.
    Runs runs;
    // Set for inline and pool rows, apart from relaunch.
    Run run = nullptr;
    // Set for task rows only.
    RunTask task = nullptr;
};

// The one place where a command is registered: the names, the index and is_command all follow from
// it, and the array's size is deduced from the rows. A command that reads or writes files named by
// the page belongs on the pool or in a task.
constexpr std::array kRows{
    Row{"read_file", Runs::BlockingPool, run_read_file},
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
    Row{"create_robot_config", Runs::BlockingPool, run_create_robot_config},
    Row{"write_robot_config", Runs::BlockingPool, run_write_robot_config},
    Row{"write_project_model", Runs::BlockingPool, run_write_project_model},
    Row{"save_live_export", Runs::BlockingPool, run_save_live_export},
    Row{"note_recent_log", Runs::Inline, run_note_recent_log},
    Row{"clear_recent_logs", Runs::Inline, run_clear_recent_logs},
    Row{"native_passkeys", Runs::Inline, run_native_passkeys},
    Row{"relaunch", Runs::Inline, nullptr},
    Row{"reveal_window", Runs::Inline, run_reveal_window},
    Row{"cancel_robot_download", Runs::Inline, run_cancel_robot_download},
    Row{"sftp_cancel_upload", Runs::Inline, run_sftp_cancel_upload},
    Row{"sftp_list", run_sftp_list},
    Row{"sftp_read", run_sftp_read},
    Row{"sftp_write", run_sftp_write},
    Row{"sftp_mkdir", run_sftp_mkdir},
    Row{"sftp_upload", run_sftp_upload},
    Row{"sftp_download", run_sftp_download},
    Row{"sftp_remove", run_sftp_remove},
    Row{"sftp_rename", run_sftp_rename},
    Row{"mcp_config", Runs::Inline, run_mcp_config},
    Row{"install_mcp", run_install_mcp},
    Row{"mcp_agents", run_mcp_agents},
    Row{"agent_listen", run_agent_listen},
    Row{"agent_respond", Runs::Inline, run_agent_respond},
    Row{"start_log_url", run_start_log_url},
    Row{"cancel_log_url", Runs::Inline, run_cancel_log_url},
    Row{"start_camera_stream", Runs::Inline, run_start_camera_stream},
    Row{"read_camera_stream", run_read_camera_stream},
    Row{"close_camera_stream", Runs::Inline, run_close_camera_stream},
    Row{"new_window", run_new_window},
    Row{"new_source_window", run_new_source_window},
    Row{"simulator_targets", Runs::Inline, run_simulator_targets},
    Row{"simulator_running", Runs::Inline, run_simulator_running},
    Row{"start_simulator", Runs::Inline, run_start_simulator},
    Row{"stop_simulator", Runs::Inline, run_stop_simulator},
    Row{"save_capture", run_save_capture},
    Row{"copy_capture", run_copy_capture},
    Row{"start_video", run_start_video},
    Row{"add_video_frame", run_add_video_frame},
    Row{"finish_video", run_finish_video},
    Row{"cancel_video", run_cancel_video},
    Row{"check_release_channel", run_check_release_channel},
    Row{"download_update", run_download_update},
    Row{"install_update", run_install_update},
};

// Copies the names in row order, so position i here is row i of kRows. The dispatcher relies on
// this when it uses an index found by name to pick a row.
constexpr auto kNames = [] {
    std::array<std::string_view, kRows.size()> names{};
    for (std::size_t i = 0; i < kRows.size(); ++i) names[i] = kRows[i].name;
    return names;
}();

// Built at compile time from the constant names, so a lookup needs no set-up at start and no lock.
constexpr common::NameIndex<kRows.size()> kIndex(kNames);

// relaunch never answers: its call is kept unanswered until the process has ended, so the page's call
// stays pending rather than failing as dropped.
void run_relaunch(CommandCall call, const CommandServices& services) {
    // Both statics are shared by the relaunch calls of all windows. Nothing is taken out of the
    // list, since destroying a call would end the page's wait.
    static std::mutex mutex;
    static std::vector<CommandCall> pending;
    {
        // The lock covers only the insertion and is released before relaunch is called. The call
        // is stored first, so it is already kept when the restart begins.
        std::lock_guard lock(mutex);
        pending.push_back(std::move(call));
    }
    // Without a restart service nothing is started, and the call just stays pending.
    if (services.restart) relaunch(*services.restart);
}

}  // namespace

// Answers from the same index as the dispatcher, so the two agree on which names exist, relaunch
// included.
bool is_command(std::string_view name) { return kIndex.find(name).has_value(); }

// Returns false only for a name that is not in the table, and then without answering. True means
// that the command was accepted, not that it succeeded: its failures go to the page as error
// answers, possibly after this function has returned.
bool command_dispatcher(CommandCall call, const CommandServices& services) {
    auto index = kIndex.find(call.name());
    if (!index) return false;
    const Row& row = kRows[*index];
    // Must come before the test for inline rows: the relaunch row is marked Inline but has no
    // function to call.
    if (row.name == "relaunch") {
        run_relaunch(std::move(call), services);
        return true;
    }
    if (row.runs == Runs::Inline) {
        // A command that throws still answers once, as a pool job that throws does.
        try {
            // The command finishes on the calling thread before the dispatcher returns, which is
            // why the services can be passed by reference here.
            call.answer(row.run(call, services));
        } catch (...) {
            // An inline command is no task, so a task ID is drawn only now, to give the failure
            // text the same form as that of a failed task.
            call.answer_error(runtime::task_failure_text(runtime::next_task_id(), std::current_exception()));
        }
        return true;
    }
    if (row.runs == Runs::Task) {
        // The task owns the call and answers it once: with the command's answer, or with the runtime's
        // text for a task that threw.
        auto shared = std::make_shared<CommandCall>(std::move(call));
        // With no runtime the task cannot start; the page is told that it was cancelled instead of
        // being left waiting.
        if (!services.io) {
            shared->answer_error(runtime::task_cancelled_text(runtime::next_task_id()));
            return true;
        }
        // Drawn before the start so that the completion handler can name the task in its failure
        // text.
        auto id = runtime::next_task_id();
        // The lambda captures nothing and takes its values as parameters. The coroutine's frame
        // keeps copies of parameters, whereas captures would be lost with the temporary lambda
        // while the task is still suspended. The services are copied for the same reason, as the
        // dispatcher returns before the task ends.
        asio::co_spawn(
            *services.io,
            [](TaskCall call, CommandServices services, Row::RunTask task) -> asio::awaitable<void> {
                // The pointer is copied into the command, not moved, because this wrapper needs
                // the call afterwards to send the answer.
                Answer answer = co_await task(call, std::move(services));
                call->answer(std::move(answer));
            }(shared, services, row.task),
            [shared, id](std::exception_ptr error) {
                // An exception thrown by the command skips the answer in the coroutine, so the
                // error is sent here instead. After a normal end the pointer is null and nothing
                // more is sent.
                if (error) shared->answer_error(runtime::task_failure_text(id, error));
            });
        return true;
    }
    // The pool job owns the call; whatever way the job ends, the call is answered once: with the
    // command's answer, or with the pool's text for a job that threw or was cancelled.
    auto shared = std::make_shared<CommandCall>(std::move(call));
    // The job keeps its own copies of the function pointer and the services, since row and
    // services are references local to this call, which returns before the job has run.
    services.pool->spawn([shared, run = row.run, services] { return Result<Answer>(run(*shared, services)); },
                         [shared](Result<Answer> answer) {
                             // An answer that itself carries a command's error also takes this
                             // branch; the other one is for a job that gave no answer.
                             if (answer) shared->answer(std::move(*answer));
                             else shared->answer_error(std::move(answer.error()));
                         });
    return true;
}

}  // namespace ombrix::app
