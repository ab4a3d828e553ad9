#include <lzma.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/runtime/async.hpp"
#include "framework/channel_room.hpp"
#include "src/files/files.hpp"
#include "src/log_url/log_url.hpp"

namespace ombrix::log_url {

namespace {

using Bytes = std::vector<std::uint8_t>;

enum class FrameType : std::uint8_t { Data = 0, Done = 1, Error = 2 };

constexpr std::size_t kHeaderSize = kFrameHeaderSize;
constexpr std::size_t kDecodeBuffer = 32768;
// Real logs are compressed with dictionaries of at most 64 MiB; a header that asks for more is
// refused instead of being given the memory.
constexpr std::uint64_t kDecoderMemoryLimit = 256ull << 20;
// Decoded output goes out in frames of at most about this size, each after the page has room for it,
// so that a small body that decodes to a huge one is never held whole.
constexpr std::size_t kMaxDecodedFrame = 4u << 20;

constexpr std::string_view kEndedEarly = "Download ended early (connection interrupted).";
constexpr std::string_view kTruncated = "xz compressed stream is truncated or otherwise corrupt";
constexpr std::string_view kTrailingBytes = "failed to write whole buffer";

void write_header(std::vector<std::uint8_t>& bytes, FrameType type, std::uint64_t received) {
    bytes[0] = static_cast<std::uint8_t>(type);
    for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<std::uint8_t>(received >> (8 * i));
}

std::vector<std::uint8_t> frame(FrameType type, std::uint64_t received, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> bytes(kHeaderSize + payload.size());
    write_header(bytes, type, received);
    if (!payload.empty()) std::memcpy(bytes.data() + kHeaderSize, payload.data(), payload.size());
    return bytes;
}

// The last frame is small: it goes out without waiting for room.
void send_final(const framework::ChannelSender& channel, FrameType type, std::uint64_t received, std::string_view text = {}) {
    channel.post(frame(type, received, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

struct LzmaEnd {
    void operator()(lzma_stream* stream) const {
        lzma_end(stream);
        delete stream;
    }
};

// One .xz stream decoded chunk by chunk. Each pass first moves what the output buffer holds to the
// pending output, then decodes until the input is used up or the buffer is full; so after a feed the
// last pass's output waits in the buffer for the next feed or for finish(). A feed stops early, with
// input left, once the pending output has reached a frame's size; the caller sends it and feeds on.
// Bytes after the end of the stream are a failure.
class XzFeed {
public:
    static std::unique_ptr<XzFeed> create() {
        auto feed = std::unique_ptr<XzFeed>(new XzFeed);
        lzma_ret started = lzma_stream_decoder(feed->m_stream.get(), kDecoderMemoryLimit, 0);
        if (started != LZMA_OK) feed->m_start_failure = std::string(files::lzma_failure_text(started));
        return feed;
    }

    // Decodes from `input` into `pending` until the input is used up or pending holds a frame's
    // worth; `input` keeps what is left. Answers the failure's text, if any.
    std::optional<std::string> feed(std::span<const std::uint8_t>& input, std::vector<std::uint8_t>& pending) {
        if (m_start_failure) return m_start_failure;
        while (!input.empty()) {
            dump(pending);
            if (pending.size() >= kMaxDecodedFrame) return std::nullopt;
            if (m_ended) return std::string(kTrailingBytes);
            m_stream->next_in = input.data();
            m_stream->avail_in = input.size();
            m_stream->next_out = m_out.data() + m_out_len;
            m_stream->avail_out = m_out.size() - m_out_len;
            lzma_ret code = lzma_code(m_stream.get(), LZMA_RUN);
            input = input.subspan(input.size() - m_stream->avail_in);
            m_out_len = m_out.size() - m_stream->avail_out;
            if (code == LZMA_STREAM_END) m_ended = true;
            else if (code != LZMA_OK) return std::string(files::lzma_failure_text(code));
        }
        return std::nullopt;
    }

    // Ends the input: moves to `pending` what is still decodable, up to a frame's worth at a time;
    // answers whether more is to come, or the failure's text. Everything decodable moves, also when
    // finishing fails.
    struct Finish {
        bool more = false;
        std::optional<std::string> failure;
    };
    Finish finish(std::vector<std::uint8_t>& pending) {
        if (m_start_failure) return {false, m_start_failure};
        for (;;) {
            dump(pending);
            if (m_ended) return {};
            if (pending.size() >= kMaxDecodedFrame) return {true, std::nullopt};
            m_stream->next_in = nullptr;
            m_stream->avail_in = 0;
            m_stream->next_out = m_out.data();
            m_stream->avail_out = m_out.size();
            lzma_ret code = lzma_code(m_stream.get(), LZMA_FINISH);
            m_out_len = m_out.size() - m_stream->avail_out;
            if (code == LZMA_STREAM_END) {
                m_ended = true;
                continue;
            }
            if (code == LZMA_BUF_ERROR || (code == LZMA_OK && m_out_len == 0)) {
                dump(pending);
                return {false, std::string(kTruncated)};
            }
            if (code != LZMA_OK) {
                dump(pending);
                return {false, std::string(files::lzma_failure_text(code))};
            }
        }
    }

private:
    XzFeed() : m_stream(new lzma_stream(LZMA_STREAM_INIT)) {}

    void dump(std::vector<std::uint8_t>& pending) {
        pending.insert(pending.end(), m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(m_out_len));
        m_out_len = 0;
    }

    std::unique_ptr<lzma_stream, LzmaEnd> m_stream;
    std::array<std::uint8_t, kDecodeBuffer> m_out{};
    std::size_t m_out_len = 0;
    bool m_ended = false;
    std::optional<std::string> m_start_failure;
};

class Download {
public:
    explicit Download(DownloadTask& task) : m_task(task), m_received(task.first_bytes.size()) {
        if (task.xz) m_decoder = XzFeed::create();
    }

    boost::asio::awaitable<void> run() {
        // The first frame goes out before anything is waited for, even after a cancel.
        Bytes first = std::move(m_task.first_bytes);
        if (!m_decoder) {
            if (!send_download_chunk(m_task.channel, m_received, first, m_delivered)) co_return;
        } else if (!co_await decode(first, Wait::No)) {
            co_return;
        }
        first = {};
        for (;;) {
            // The page takes what was sent before more of the body is read: meanwhile the HTTP layer
            // stops reading the socket, and the server feels the connection fill up. A cancel or a
            // page that is gone ends the download silently.
            if (!co_await framework::channel_room(m_task.channel, m_task.cancel)) co_return;
            auto chunk = co_await m_task.response.next(m_task.cancel);
            // A cancel is looked at before whatever else is ready.
            if (m_task.cancel.stop_requested()) co_return;
            if (!chunk) {
                const auto& error = chunk.error();
                // libcurl fails a body that ends short of its Content-Length; that is an end here,
                // which the end phase reports as such.
                if (error.kind == http::ErrorKind::ShortBody && m_task.announced_length) break;
                send_final(m_task.channel, FrameType::Error, m_received, fmt::format("Download failed: {}", error.text()));
                co_return;
            }
            if (!*chunk) break;
            Bytes& bytes = **chunk;
            m_received += bytes.size() - kHeaderSize;
            if (!m_decoder) {
                // A plain chunk becomes its frame where it lies: the header goes into its room.
                write_header(bytes, FrameType::Data, m_received);
                m_delivered += bytes.size() - kHeaderSize;
                if (!m_task.channel.post(std::move(bytes))) co_return;
                continue;
            }
            if (!co_await decode(std::span<const std::uint8_t>(bytes).subspan(kHeaderSize), Wait::Yes)) co_return;
        }
        co_await finish();
    }

private:
    enum class Wait { No, Yes };

    // Sends what decoding `bytes` gives, in frames of bounded size, each after the page has room for
    // it; the first of them without waiting when `wait` says so. A chunk always yields at least one
    // frame, even an empty one. Answers false when the download is to end silently.
    boost::asio::awaitable<bool> decode(std::span<const std::uint8_t> bytes, Wait wait) {
        bool first = true;
        for (;;) {
            if (!m_decoder_error) m_decoder_error = m_decoder->feed(bytes, m_pending);
            const bool more = !m_decoder_error && !bytes.empty();
            if (!first || wait == Wait::Yes) {
                if (!co_await framework::channel_room(m_task.channel, m_task.cancel)) co_return false;
            }
            first = false;
            bool sent = send_download_chunk(m_task.channel, m_received, m_pending, m_delivered);
            m_pending.clear();
            if (!sent) co_return false;
            if (!more) co_return true;
        }
    }

    boost::asio::awaitable<void> finish() {
        if (m_task.announced_length && m_received < *m_task.announced_length) {
            send_final(m_task.channel, FrameType::Error, m_received, kEndedEarly);
            co_return;
        }
        if (m_decoder && !m_decoder_error) {
            // Once the body has ended the cancel signal is not looked at: the end runs to its end.
            for (;;) {
                auto finished = m_decoder->finish(m_pending);
                if (finished.failure) m_decoder_error = std::move(finished.failure);
                if (!m_pending.empty()) {
                    if (!co_await framework::channel_room(m_task.channel)) co_return;
                    bool sent = send_download_chunk(m_task.channel, m_received, m_pending, m_delivered);
                    m_pending.clear();
                    if (!sent) co_return;
                }
                if (!finished.more) break;
            }
        }
        if (m_decoder && m_delivered == 0 && m_decoder_error) {
            send_final(m_task.channel, FrameType::Error, m_received, fmt::format("Couldn't decompress it: {}", *m_decoder_error));
            co_return;
        }
        send_final(m_task.channel, FrameType::Done, m_received);
    }

    DownloadTask& m_task;
    std::uint64_t m_received;
    std::uint64_t m_delivered = 0;
    std::unique_ptr<XzFeed> m_decoder;
    std::vector<std::uint8_t> m_pending;
    std::optional<std::string> m_decoder_error;
};

}  // namespace

bool send_download_chunk(const framework::ChannelSender& channel, std::uint64_t received,
                         std::span<const std::uint8_t> bytes, std::uint64_t& delivered) {
    delivered += bytes.size();
    // The task has waited for room before it made the frame (or it is the first): no wait here.
    return channel.post(frame(FrameType::Data, received, bytes));
}

boost::asio::awaitable<void> run_url_download(DownloadTask task) {
    ActiveUrlDownloads* downloads = task.downloads;
    const std::uint64_t id = task.id;
    // A page that left before its call was answered never learnt the id: nobody could cancel the
    // download but the host, which does it here, as cancel_log_url would.
    std::optional<std::stop_callback<std::function<void()>>> on_page_left;
    if (downloads) on_page_left.emplace(task.page_left, [downloads, id] { downloads->cancel_download(id); });
    {
        // Everything the download holds (its response, channel and decoder) goes before its entry.
        DownloadTask owned = std::move(task);
        Download download(owned);
        co_await download.run();
    }
    on_page_left.reset();
    if (downloads) downloads->remove_download(id);
}

void spawn_url_download(boost::asio::any_io_executor executor, DownloadTask task) {
    runtime::spawn_detached(executor, run_url_download(std::move(task)));
}

}  // namespace ombrix::log_url
