#include "src/video/encoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "base/os_error.hpp"
#include "src/video/yuv.hpp"

namespace ombrix::video {

namespace {

using Image = capture::CapturedImage;

constexpr std::string_view kCouldntStart = "Couldn't start the video encoder: {}";
constexpr std::string_view kCouldntEncode = "Couldn't encode a video frame: {}";
constexpr std::string_view kCouldntFinish = "Couldn't finish the video: {}";
constexpr std::string_view kNoFrames = "The video has no frames";
constexpr std::string_view kNoEncoder = "the H.264 encoder libx264 is missing";

// Time stamps count 100-nanosecond units, as the exported files store them.
constexpr AVRational kTimeBase{1, 10'000'000};
constexpr int kIoBufferSize = 256 * 1024;
constexpr int kEncoderThreads = 4;
// How long a frame that arrives alone waits before it is read (see the encoder loop).
constexpr std::chrono::milliseconds kLivePause{4};

std::string ffmpeg_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return fmt::format("{} (ffmpeg error {})", text, code);
}

// ---- the FFmpeg side -----------------------------------------------------------------------------

int write_to_file(void* opaque, std::uint8_t* data, int size) {
    int fd = *static_cast<int*>(opaque);
    int left = size;
    while (left > 0) {
        ssize_t n = ::write(fd, data, std::size_t(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
        data += n;
        left -= int(n);
    }
    return size;
}

std::int64_t seek_in_file(void* opaque, std::int64_t offset, int whence) {
    int fd = *static_cast<int*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return AVERROR(errno);
        return info.st_size;
    }
    off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

// One encoding run's FFmpeg objects. Released without a trailer unless finish() wrote one.
class Mp4Writer {
public:
    ~Mp4Writer() {
        if (m_format) {
            if (m_format->pb) {
                av_freep(&m_format->pb->buffer);
                avio_context_free(&m_format->pb);
            }
            avformat_free_context(m_format);
        }
        avcodec_free_context(&m_codec);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
    }

    Status start(UniqueFd file, VideoSize size, std::uint32_t fps) {
        m_file = std::move(file);
        m_size = size;
        m_fps = fps;
        const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
        if (!encoder) return fail(std::string(kNoEncoder));
        // Always the MP4 muxer on our own file: nothing in the path can choose another format or protocol.
        TRY_STATUS(check(avformat_alloc_output_context2(&m_format, nullptr, "mp4", nullptr)));
        m_codec = avcodec_alloc_context3(encoder);
        if (!m_codec) return fail(ffmpeg_text(AVERROR(ENOMEM)));
        m_codec->width = int(size.width);
        m_codec->height = int(size.height);
        m_codec->pix_fmt = AV_PIX_FMT_YUV420P;
        m_codec->time_base = kTimeBase;
        m_codec->framerate = AVRational{int(fps), 1};
        m_codec->sample_aspect_ratio = AVRational{1, 1};
        m_codec->field_order = AV_FIELD_PROGRESSIVE;
        // What the colour conversion writes, said in the stream so that players read it back alike.
        m_codec->colorspace = AVCOL_SPC_SMPTE170M;
        m_codec->color_primaries = AVCOL_PRI_SMPTE170M;
        m_codec->color_trc = AVCOL_TRC_SMPTE170M;
        m_codec->color_range = AVCOL_RANGE_MPEG;
        m_codec->bit_rate = video_bit_rate(size, fps);
        if (m_format->oformat->flags & AVFMT_GLOBALHEADER) m_codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        TRY_STATUS(check(av_opt_set(m_codec->priv_data, "profile", "high", 0)));
        // Exports are captured live and paced by the encoder, so speed goes before size.
        TRY_STATUS(check(av_opt_set(m_codec->priv_data, "preset", "superfast", 0)));
        // Four threads encode 1920 × 1080 at some 70 frames a second on a busy 8-core machine, well
        // ahead of the captures; x264's own choice (one and a half per core) wakes so many for every
        // frame that they crowd out the web engine, whose pictures pace the export, and was slower too.
        m_codec->thread_count = kEncoderThreads;
        TRY_STATUS(check(avcodec_open2(m_codec, encoder, nullptr)));
        AVStream* stream = avformat_new_stream(m_format, nullptr);
        if (!stream) return fail(ffmpeg_text(AVERROR(ENOMEM)));
        m_stream = stream;
        TRY_STATUS(check(avcodec_parameters_from_context(stream->codecpar, m_codec)));
        stream->time_base = kTimeBase;
        stream->avg_frame_rate = AVRational{int(fps), 1};
        stream->sample_aspect_ratio = AVRational{1, 1};
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
        if (!buffer) return fail(ffmpeg_text(AVERROR(ENOMEM)));
        m_fd = m_file.get();
        m_format->pb = avio_alloc_context(buffer, kIoBufferSize, 1, &m_fd, nullptr, &write_to_file, &seek_in_file);
        if (!m_format->pb) {
            av_free(buffer);
            return fail(ffmpeg_text(AVERROR(ENOMEM)));
        }
        m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
        TRY_STATUS(check(avformat_write_header(m_format, nullptr)));
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (!m_frame || !m_packet) return fail(ffmpeg_text(AVERROR(ENOMEM)));
        m_frame->format = AV_PIX_FMT_YUV420P;
        m_frame->width = int(size.width);
        m_frame->height = int(size.height);
        TRY_STATUS(check(av_frame_get_buffer(m_frame, 0)));
        return {};
    }

    // Encodes frame n from an image or straight from the engine's picture, fitted to the video size.
    // The frame's alpha is dropped.
    template <class Source>
    Status write(const Source& frame, std::uint64_t n) {
        TRY_STATUS(check(av_frame_make_writable(m_frame)));
        TRY_STATUS(m_converter.convert(frame, m_size.width, m_size.height, planes()));
        return submit(n);
    }

    Status submit(std::uint64_t n) {
        m_frame->pts = frame_time(n, m_fps);
        m_durations[m_frame->pts] = frame_duration(n, m_fps);
        TRY_STATUS(check(avcodec_send_frame(m_codec, m_frame)));
        return drain();
    }

    // Flushes the frames the encoder still holds, writes the index and closes the file.
    Status finish() {
        TRY_STATUS(check(avcodec_send_frame(m_codec, nullptr)));
        TRY_STATUS(drain());
        TRY_STATUS(check(av_write_trailer(m_format)));
        avio_flush(m_format->pb);
        if (m_format->pb->error < 0) return fail(ffmpeg_text(m_format->pb->error));
        if (::close(m_file.release()) != 0 && errno != EINTR) return fail(last_os_text());
        return {};
    }

private:
    YuvPlanes planes() const {
        return {m_frame->data[0], m_frame->linesize[0], m_frame->data[1], m_frame->linesize[1], m_frame->data[2],
                m_frame->linesize[2]};
    }

    static Status check(int code) {
        if (code < 0) return fail(ffmpeg_text(code));
        return {};
    }

    Status drain() {
        for (;;) {
            int received = avcodec_receive_packet(m_codec, m_packet);
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return {};
            TRY_STATUS(check(received));
            if (auto it = m_durations.find(m_packet->pts); it != m_durations.end()) {
                m_packet->duration = it->second;
                m_durations.erase(it);
            }
            av_packet_rescale_ts(m_packet, m_codec->time_base, m_stream->time_base);
            m_packet->stream_index = m_stream->index;
            int written = av_interleaved_write_frame(m_format, m_packet);
            av_packet_unref(m_packet);
            TRY_STATUS(check(written));
        }
    }

    UniqueFd m_file;
    int m_fd = -1;
    VideoSize m_size;
    std::uint32_t m_fps = 1;
    AVFormatContext* m_format = nullptr;
    AVCodecContext* m_codec = nullptr;
    AVStream* m_stream = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    std::map<std::int64_t, std::int64_t> m_durations;
    FrameConverter m_converter;
};

}  // namespace

Result<UniqueFd> create_output_file(const EncoderInput& input) {
    UniqueFd fd(::open(input.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       input.owner_only ? 0600 : 0666));
    if (!fd) return fail(last_os_text());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(last_os_text());
    input.shared->created = EncoderShared::FileIdentity{info.st_dev, info.st_ino};
    return fd;
}

VideoSize video_size(std::uint32_t width, std::uint32_t height) {
    const double w = width, h = height;
    const double inf = std::numeric_limits<double>::infinity();
    const double longer = std::max(w, h);
    const double area = w * h;
    double s = 1.0;
    s = std::min(s, longer == 0 ? inf : 4096.0 / longer);
    s = std::min(s, area == 0 ? inf : std::sqrt(9'437'184.0 / area));
    auto side = [s](double v) {
        auto n = std::uint32_t(std::floor(v * s)) & ~std::uint32_t(1);
        return n < 2 ? 2u : n;
    };
    return {side(w), side(h)};
}

std::uint32_t video_bit_rate(VideoSize size, std::uint32_t fps) {
    double rate = double(std::uint64_t(size.width) * size.height) * 0.1 * double(fps);
    rate = std::clamp(rate, 0.0, 4'294'967'295.0);
    return std::uint32_t(rate);
}

std::int64_t frame_time(std::uint64_t n, std::uint32_t fps) { return std::int64_t(n) * 10'000'000 / std::int64_t(fps); }

std::int64_t frame_duration(std::uint64_t n, std::uint32_t fps) {
    return (std::int64_t(n) * 10'000'000 + 10'000'000) / std::int64_t(fps) - frame_time(n, fps);
}

Status encode_video(EncoderInput input) {
    // The library's notices (encoder statistics, the container's remarks) would go to standard error.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    std::optional<Mp4Writer> writer;
    VideoSize size;
    std::uint64_t n = 0;
    while (auto frame = input.frames.receive()) {
        // A frame that arrives alone was captured live: its page got its answer just now and is
        // asking for the next picture. Reading the engine's picture here (some 7 ms on this kind of
        // machine, most of it mapping the shared pixels in) slowed that round trip from about 1.5 ms
        // to 5-7 ms, so the page's call goes first. A backlog, a finish or a cancel ends the pause.
        input.frames.pause_while_idle(kLivePause);
        if (!writer) {
            size = video_size(frame->width(), frame->height());
            auto file = create_output_file(input);
            if (!file) return fail(fmt::format(kCouldntStart, file.error()));
            writer.emplace();
            if (auto started = writer->start(std::move(*file), size, input.fps); !started)
                return fail(fmt::format(kCouldntStart, started.error()));
        }
        // The engine's picture goes straight into the encoder's planes, scaled on the way when its size
        // isn't the video's; no cut-out is made.
        Status written;
        if (const auto* picture = frame->picture()) written = writer->write(*picture, n);
        else written = writer->write(frame->take_image(), n);
        frame.reset();
        if (!written) return fail(fmt::format(kCouldntEncode, written.error()));
        ++n;
    }
    // The channel is closed: the export has asked to finish or to cancel.
    if (input.shared->cancel.load()) return {};
    if (!writer) return fail(std::string(kNoFrames));
    if (auto finished = writer->finish(); !finished) return fail(fmt::format(kCouldntFinish, finished.error()));
    return {};
}

}  // namespace ombrix::video
