#include "src/storage_sftp/commands.hpp"

#include <fmt/format.h>

#include "base/utf8/utf8.hpp"

namespace ombrix::storage_sftp {

asio::awaitable<Status> sftp_mkdir(SftpServers& servers, MkdirArgs args) {
    auto full = validate_storage_path(args.connection.root, args.path);
    if (!full) co_return fail(full.error());
    auto operation = [&](StorageSession& session) {
        return ensure_folder(session, *full);
    };
    co_return co_await with_storage_session<void>(servers, args.connection, operation);
}

asio::awaitable<Status> sftp_rename(SftpServers& servers, RenameArgs args) {
    auto from = validate_storage_path(args.connection.root, args.from);
    if (!from) co_return fail(from.error());
    auto to = validate_storage_path(args.connection.root, args.to);
    if (!to) co_return fail(to.error());
    auto operation = [&](StorageSession& session) -> asio::awaitable<Status> {
        auto parent = storage_parent_folder(*to);
        if (auto folder = co_await ensure_folder(session, parent); !folder) co_return folder;
        co_return co_await move_replacing(session, *from, *to);
    };
    co_return co_await with_storage_session<void>(servers, args.connection, operation);
}

asio::awaitable<Status> sftp_remove(SftpServers& servers, RemoveArgs args) {
    auto full = validate_storage_path(args.connection.root, args.path);
    if (!full) co_return fail(full.error());
    auto operation = [&](StorageSession& session) {
        return remove_tree(session, *full);
    };
    co_return co_await with_storage_session<void>(servers, args.connection, operation);
}

asio::awaitable<Status> sftp_download(SftpServers& servers, const StorageHost& host, DownloadArgs args) {
    auto cache = host.cache_folder();
    if (!cache) co_return fail(cache.error());
    if (!inside_cache_folder(*cache, args.local_path)) {
        co_return fail(fmt::format("Divude only downloads from storage to its cache folder, not {}", args.local_path));
    }
    auto full = validate_storage_path(args.connection.root, args.path);
    if (!full) co_return fail(full.error());
    ProgressClock clock;
    clock.start();
    auto operation = [&](StorageSession& session) {
        return download_to_cache(session, *full, args.local_path, clock, args.on_progress);
    };
    co_return co_await with_storage_session<void>(servers, args.connection, operation);
}

asio::awaitable<Result<uint64_t>> sftp_upload(SftpServers& servers, SftpUploads& uploads, const StorageHost& host,
                                              UploadArgs args) {
    if (auto access = check_path_access(host, args.local_path); !access) co_return std::unexpected(access.error());
    auto full = validate_storage_path(args.connection.root, args.path);
    if (!full) co_return std::unexpected(full.error());
    auto cancel = uploads.insert(args.upload_id);
    ProgressClock clock;
    clock.start();
    auto operation = [&](StorageSession& session) {
        return upload_file(session, args.local_path, *full, *cancel, clock, args.on_progress);
    };
    auto sent = co_await with_storage_session<uint64_t>(servers, args.connection, operation);
    uploads.remove(args.upload_id, cancel);
    co_return sent;
}

void sftp_cancel_upload(SftpUploads& uploads, const std::string& upload_id) { uploads.cancel(upload_id); }

asio::awaitable<Result<std::vector<StorageFile>>> sftp_list(SftpServers& servers, ListArgs args) {
    const std::string& root = args.connection.root;
    auto operation = [&](StorageSession& session) -> asio::awaitable<Result<std::vector<StorageFile>>> {
            std::vector<StorageFile> files;
            // Folders still to list: the full path and the path relative to the root.
            std::vector<std::pair<std::string, std::string>> pending{{root.empty() ? "." : root, ""}};
            while (!pending.empty()) {
                auto [folder, relative] = std::move(pending.back());
                pending.pop_back();
                auto entries = co_await session.sftp.list(folder);
                if (!entries) co_return std::unexpected(storage_error_text(entries.error(), "list", folder));
                for (auto& entry : *entries) {
                    // A name that isn't UTF-8 can't be named to the page, nor can anything below it.
                    if (entry.name.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
                        utf8::find_error(entry.name))
                        continue;
                    std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
                    if (entry.attrs.is_folder()) {
                        pending.emplace_back(join_storage_path(folder == "." ? "" : folder, entry.name), path);
                    } else if (!entry.name.ends_with(kUploadSuffix)) {
                        files.push_back({std::move(path), entry.attrs.size.value_or(0),
                                         uint64_t(entry.attrs.mtime.value_or(0)) * 1000});
                    }
                }
            }
            co_return files;
        };
    co_return co_await with_storage_session<std::vector<StorageFile>>(servers, args.connection, operation);
}

asio::awaitable<Result<std::string>> sftp_read(SftpServers& servers, ReadArgs args) {
    auto full = validate_storage_path(args.connection.root, args.path);
    if (!full) co_return std::unexpected(full.error());
    auto operation = [&](StorageSession& session) -> asio::awaitable<Result<std::string>> {
            auto& sftp = session.sftp;
            auto handle = co_await sftp.open(*full, kFxfRead);
            if (!handle) co_return std::unexpected(storage_error_text(handle.error(), "open", *full));
            std::string contents, block;
            for (;;) {
                auto read = co_await sftp.read_block(*handle, contents.size(), kBlockSize, block);
                if (!read) {
                    sftp.close_nowait(*handle);
                    co_return std::unexpected(storage_error_text(read.error(), "open", *full));
                }
                if (block.empty()) break;
                contents += block;
            }
            sftp.close_nowait(*handle);
            // The contents reach the page as text.
            if (auto fault = utf8::find_error(contents))
                co_return std::unexpected(fmt::format("Couldn't open {}: {}", *full, fault->text()));
            co_return contents;
        };
    co_return co_await with_storage_session<std::string>(servers, args.connection, operation);
}

asio::awaitable<Status> sftp_write(SftpServers& servers, WriteArgs args) {
    auto full = validate_storage_path(args.connection.root, args.path);
    if (!full) co_return fail(full.error());
    auto operation = [&](StorageSession& session) -> asio::awaitable<Status> {
        auto& sftp = session.sftp;
        auto parent = storage_parent_folder(*full);
        if (auto folder = co_await ensure_folder(session, parent); !folder) co_return folder;
        std::string temp = *full + std::string(kUploadSuffix);
        auto handle = co_await sftp.open(temp, kFxfWrite | kFxfCreat | kFxfTrunc);
        if (!handle) co_return fail(storage_error_text(handle.error(), "create", temp));
        std::string_view body = args.body;
        for (size_t offset = 0; offset < body.size(); offset += kBlockSize) {
            auto written = co_await sftp.write_block(*handle, offset, body.substr(offset, kBlockSize));
            if (!written) {
                sftp.close_nowait(*handle);
                co_return fail(storage_error_text(written.error(), "create", temp));
            }
        }
        if (auto closed = co_await sftp.close(*handle); !closed) co_return fail(storage_error_text(closed.error(), "create", temp));
        co_return co_await move_replacing(session, temp, *full);
    };
    co_return co_await with_storage_session<void>(servers, args.connection, operation);
}

}  // namespace ombrix::storage_sftp
