#pragma once
// A log handed to the page in parts while it is still decoding: each part of the decoded bytes goes
// out as soon as it is final, so that the page holds nearly all of the log when decoding ends.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/result.hpp"
#include "framework/invoke.hpp"
#include "src/lib/files.hpp"

namespace ombrix::files {

class AnswerParts : public DecodedParts {
public:
    explicit AnswerParts(std::shared_ptr<framework::RawPartSink> sink);
    ~AnswerParts() override;
    AnswerParts(const AnswerParts&) = delete;
    AnswerParts& operator=(const AnswerParts&) = delete;

    void expect(std::uint64_t size) override;
    void decoded(const std::uint8_t* data, std::size_t used) override;
    void moving() override;

    // Ends the parts with the decoding's result: sends what is left and waits until the page has every
    // part. Answers the answer to give: the final size where parts went out, the result itself where
    // none did.
    framework::Answer finish(Result<Bytes> result);

    static constexpr std::size_t kPart = 4u << 20;

private:
    void run();
    bool send(const std::uint8_t* data, std::size_t offset, std::size_t length);

    std::shared_ptr<framework::RawPartSink> m_sink;
    std::uint64_t m_expected = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    const std::uint8_t* m_data = nullptr;  // null while the bytes move
    std::size_t m_used = 0, m_sent = 0;
    bool m_busy = false, m_stop = false, m_failed = false;
    std::thread m_sender;
};

}  // namespace ombrix::files
