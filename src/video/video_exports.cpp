#include "src/video/video_exports.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/runtime/async.hpp"
#include "base/utf8/utf8.hpp"
#include "src/common/file_io.hpp"

namespace ombrix::video {

namespace {

constexpr std::string_view kNotAbsolute = "The path must be absolute";
constexpr std::string_view kZeroRate = "The frame rate must be positive";
// Rates above this give files that players refuse; no dashboard draws that fast.
constexpr std::uint64_t kMaxRate = 1000;
constexpr std::string_view kRateTooHigh = "The frame rate must be at most 1000";
constexpr std::string_view kCouldntReplace = "Couldn't replace {}: {}";
constexpr std::string_view kNoVideo = "No video is being saved";
constexpr std::string_view kEncoderStopped = "The encoder stopped";
constexpr std::string_view kEncoderCrashed = "The encoder crashed";

// What an output path names, so that every spelling of one file gives one key: the folder it lies in,
// by device and inode (links, "." and ".." of the folders resolved by the system), and the final name
// as written. The final name is not resolved: an export replaces a link that stands there with its own
// file, so the key must be the name that file will have. A folder that can't be looked at gives the
// path as written, tidied; the export then fails on its own.
std::string path_key(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return path;
    std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return std::filesystem::path(path).lexically_normal().string();
    return fmt::format("{}:{}/{}", info.st_dev, info.st_ino, std::string_view(path).substr(slash + 1));
}

}  // namespace

// A running export's hold on its output path: while it lasts, no other export may replace the file.
class PathClaim {
public:
    PathClaim() = default;
    PathClaim(PathClaim&& other) noexcept
        : m_owner(std::exchange(other.m_owner, nullptr)), m_key(std::move(other.m_key)) {}
    PathClaim& operator=(PathClaim&& other) noexcept {
        if (this != &other) {
            release();
            m_owner = std::exchange(other.m_owner, nullptr);
            m_key = std::move(other.m_key);
        }
        return *this;
    }
    ~PathClaim() { release(); }

    // None when another export writes the path.
    static std::optional<PathClaim> take(VideoExports& owner, const std::string& path) {
        std::string key = path_key(path);
        std::lock_guard lock(owner.m_mutex);
        if (!owner.m_paths.insert(key).second) return std::nullopt;
        PathClaim claim;
        claim.m_owner = &owner;
        claim.m_key = std::move(key);
        return claim;
    }

    void release() {
        auto* owner = std::exchange(m_owner, nullptr);
        if (!owner) return;
        std::lock_guard lock(owner->m_mutex);
        owner->m_paths.erase(m_key);
    }

private:
    VideoExports* m_owner = nullptr;
    std::string m_key;
};

class VideoExport {
public:
    VideoExport(std::string path, FrameSender sender, PathClaim claim)
        : m_path(std::move(path)), m_sender(std::move(sender)), m_claim(std::move(claim)) {}
    VideoExport(const VideoExport&) = delete;
    VideoExport& operator=(const VideoExport&) = delete;
    // An export dropped without being ended (the program ending, or a task destroyed at shutdown) is
    // cancelled: its thread is never left running or destroyed unjoined.
    ~VideoExport() {
        if (!m_ended) end(true);
    }

    // Starts the "video-encoder" thread; fails with the system's text when it can't be created.
    Status start(const EncoderBody& body, FrameReceiver frames, std::uint32_t fps, bool owner_only) {
        EncoderInput input{m_path, fps, std::move(frames), m_shared, owner_only};
        try {
            m_thread = std::thread([body, input = std::move(input), outcome = m_outcome]() mutable {
                pthread_setname_np(pthread_self(), "video-encoder");
                try {
                    // The input is the body's own: the frame receiver closes as the body returns.
                    outcome->result = body(std::move(input));
                } catch (...) {
                    outcome->crashed = true;
                }
            });
        } catch (const std::system_error& error) {
            return fail(os_text(error.code().value()));
        }
        return {};
    }

    const FrameSender& sender() const { return m_sender; }

    // Tells the encoder how to end, closes the channel and waits for the thread; then deletes the file
    // after a cancel or a failure, if the path still names the file this export created.
    Status end(bool cancel) {
        m_ended = true;
        m_shared->cancel.store(cancel);
        m_sender.reset();
        if (m_thread.joinable()) m_thread.join();
        Status outcome = m_outcome->crashed ? Status(fail(std::string(kEncoderCrashed))) : m_outcome->result;
        if (!outcome || cancel) delete_own_file();
        m_claim.release();
        if (cancel) return {};
        return outcome;
    }

private:
    struct Outcome {
        Status result;
        bool crashed = false;
    };

    void delete_own_file() {
        const auto& created = m_shared->created;
        if (!created) return;
        struct stat info {};
        if (::lstat(m_path.c_str(), &info) != 0) return;
        if (info.st_dev != created->device || info.st_ino != created->inode) return;
        ::unlink(m_path.c_str());
    }

    std::string m_path;
    FrameSender m_sender;
    PathClaim m_claim;
    std::shared_ptr<EncoderShared> m_shared = std::make_shared<EncoderShared>();
    std::shared_ptr<Outcome> m_outcome = std::make_shared<Outcome>();
    std::thread m_thread;
    bool m_ended = false;
};

struct Access {
    static std::shared_ptr<VideoExport> take(VideoExports& exports, const std::string& label) {
        std::lock_guard lock(exports.m_mutex);
        auto it = exports.m_exports.find(label);
        if (it == exports.m_exports.end()) return nullptr;
        auto video = std::move(it->second);
        exports.m_exports.erase(it);
        return video;
    }

    static std::vector<std::shared_ptr<VideoExport>> take_all(VideoExports& exports) {
        std::vector<std::shared_ptr<VideoExport>> all;
        std::lock_guard lock(exports.m_mutex);
        for (auto& [label, video] : exports.m_exports) all.push_back(std::move(video));
        exports.m_exports.clear();
        return all;
    }

    static std::shared_ptr<VideoExport> put(VideoExports& exports, const std::string& label,
                                            std::shared_ptr<VideoExport> video) {
        std::lock_guard lock(exports.m_mutex);
        return std::exchange(exports.m_exports[label], std::move(video));
    }

    static std::optional<FrameSender> sender(VideoExports& exports, const std::string& label) {
        std::lock_guard lock(exports.m_mutex);
        auto it = exports.m_exports.find(label);
        if (it == exports.m_exports.end()) return std::nullopt;
        return it->second->sender();
    }

    static const EncoderBody& encoder(VideoExports& exports) { return exports.m_encoder; }
};

VideoExports::VideoExports() : VideoExports(&encode_video) {}
VideoExports::VideoExports(EncoderBody encoder) : m_encoder(std::move(encoder)) {}
VideoExports::~VideoExports() { end_video_exports(*this); }

bool VideoExports::has(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    return m_exports.contains(label);
}

namespace {

// A replaced export ends its own file unobserved; its thread is still waited for, on the pool.
boost::asio::awaitable<void> finish_unobserved(std::shared_ptr<VideoExport> video) {
    VideoExport* raw = video.get();
    co_await runtime::blocking([raw] { return raw->end(false); });
}

}  // namespace

boost::asio::awaitable<Status> stop_video_export(VideoExports& exports, std::string label, bool cancel) {
    auto video = Access::take(exports, label);
    if (!video) co_return Status{};
    // The job refers to the export through a plain pointer: the export stays owned by this frame, and a
    // frame destroyed unfinished ends the export in its destructor.
    VideoExport* raw = video.get();
    auto ended = co_await runtime::blocking([raw, cancel] { return raw->end(cancel); });
    if (cancel) co_return Status{};
    co_return ended;
}

Status stop_video_export_now(VideoExports& exports, const std::string& label, bool cancel) {
    auto video = Access::take(exports, label);
    if (!video) return {};
    return video->end(cancel);
}

void clean_window_video_exports(boost::asio::io_context* io, VideoExports& exports, std::string label) {
    if (!io) {
        (void)stop_video_export_now(exports, label, true);
        return;
    }
    runtime::spawn_detached(*io, stop_video_export(exports, std::move(label), true));
}

void end_video_exports(VideoExports& exports) {
    for (auto& video : Access::take_all(exports)) (void)video->end(true);
}

boost::asio::awaitable<Result<std::string>> start_video(VideoExports& exports, std::string label,
                                                        std::optional<std::string> path, std::uint64_t fps) {
    if (path && !capture::is_absolute_path(*path)) co_return fail(std::string(kNotAbsolute));
    if (fps == 0) co_return fail(std::string(kZeroRate));
    if (fps > kMaxRate) co_return fail(std::string(kRateTooHigh));
    const bool default_path = !path;
    std::string output =
        path ? std::move(*path) : capture::temporary_output_path("ombrix-video-", ".mp4", std::chrono::system_clock::now());
    // The answer names the output path as text; a temporary folder whose name isn't UTF-8 can't be named
    // so, and is refused before anything is touched.
    if (auto named = utf8::checked_path(output); !named) co_return fail(std::move(named.error()));

    // The window's running export is cancelled first: its thread has ended and its file is gone.
    (void)co_await stop_video_export(exports, label, true);

    auto replace_failed = [&](std::string cause) { return fail(fmt::format(kCouldntReplace, output, cause)); };
    if (auto nul = common::refuse_nul(output); !nul) co_return replace_failed(nul.error());
    // Another window's export writes this file: it is not this export's to delete.
    auto claim = PathClaim::take(exports, output);
    if (!claim) co_return replace_failed(os_text(EBUSY));
    // A FIFO or a device at the path is left where it is; the encoder only ever creates a new file.
    if (auto replaceable = common::check_replaceable(output); !replaceable) co_return replace_failed(replaceable.error());
    if (::unlink(output.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) co_return replace_failed(last_os_text());

    auto [sender, receiver] = frame_channel(2);
    auto video = std::make_shared<VideoExport>(output, std::move(sender), std::move(*claim));
    if (auto started = video->start(Access::encoder(exports), std::move(receiver), std::uint32_t(fps), default_path);
        !started)
        co_return fail(std::move(started.error()));

    if (auto replaced = Access::put(exports, label, std::move(video))) {
        // Only another start of the same window, registered meanwhile, lands here.
        runtime::spawn_detached(co_await boost::asio::this_coro::executor, finish_unobserved(std::move(replaced)));
    }
    co_return output;
}

boost::asio::awaitable<Status> hand_over_frame(VideoExports& exports, std::string label, Frame frame) {
    auto sender = Access::sender(exports, label);
    if (!sender) co_return fail(std::string(kNoVideo));
    // The extra sending end is given up as soon as the send returns, so that a finish waiting for the
    // channel to close is not held up. A frame that fits at once is queued right here; only a send that
    // has to wait for the encoder goes to the blocking pool, so that no worker ever waits.
    Result<bool> sent = false;
    switch (sender->try_send(frame)) {
    case FrameSender::Offer::Queued:
        sent = true;
        sender->reset();
        break;
    case FrameSender::Offer::Gone:
        sender->reset();
        break;
    case FrameSender::Offer::Full:
        sent = co_await runtime::blocking([&sender, &frame] {
            bool queued = sender->send(std::move(frame));
            sender->reset();
            return queued;
        });
        break;
    }
    if (!sent) co_return fail(std::move(sent.error()));
    if (*sent) co_return Status{};
    auto stopped = co_await stop_video_export(exports, label, false);
    if (stopped) co_return fail(std::string(kEncoderStopped));
    co_return stopped;
}

boost::asio::awaitable<Status> add_video_frame(VideoExports& exports, std::shared_ptr<framework::WindowHandle> window,
                                               capture::CaptureRect rect, capture::CaptureOptions options) {
    std::string label = window ? window->label() : std::string();
    // The frame goes to the encoder as the engine delivered it; the encoder thread makes its cut-out.
    auto picture = co_await capture::capture_window_picture(std::move(window), rect, std::move(options));
    if (!picture) co_return fail(std::move(picture.error()));
    co_return co_await hand_over_frame(exports, std::move(label), std::move(*picture));
}

}  // namespace ombrix::video
