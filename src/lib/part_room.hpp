#pragma once
// Decoded bytes made straight into memory files, one per part of the answer, mapped side by side in
// one range of addresses so that the decoder sees a single buffer. A part that is final leaves the
// range, is sealed and handed on as it is: its bytes are never copied by this process.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/process/unique_fd.hpp"
#include "base/result.hpp"
#include "src/lib/files.hpp"

namespace ombrix::files {

class PartRoom final : public DecodeRoom {
public:
    // Receives each final part: its offset in the answer and the sealed memory file holding it.
    using HandOn = std::function<void(std::size_t offset, UniqueFd file)>;

    // Room for `capacity` bytes, parts of `part` bytes; check `ready()`.
    PartRoom(std::size_t capacity, std::size_t part, HandOn hand_on);
    ~PartRoom() override;
    PartRoom(const PartRoom&) = delete;
    PartRoom& operator=(const PartRoom&) = delete;

    // False when the range of addresses could not be had.
    bool ready() const { return m_base != nullptr; }

    std::size_t capacity() const override { return m_capacity; }
    bool grow(std::size_t used) override;
    std::uint8_t* room(std::size_t used, std::size_t size) override;
    void decoded(std::size_t used) override;

    // The bytes decoded so far, as told by `decoded`.
    std::size_t used() const { return m_used; }
    // The sealed memory file holding the last, partial part, cut to its size; an empty descriptor where
    // there is none (the answer ends at a part's end), failure where it cannot be made.
    Result<UniqueFd> tail();

private:
    void prepare();
    UniqueFd take(std::size_t index, std::size_t size);

    std::size_t m_part;
    HandOn m_hand_on;
    std::uint8_t* m_base = nullptr;
    std::size_t m_capacity = 0;
    std::size_t m_used = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<UniqueFd> m_files;  // by part; empty once handed on
    // Parts [m_handed, m_prepared) are mapped; the preparer maps them up to m_wanted.
    std::size_t m_handed = 0, m_prepared = 0, m_wanted = 0;
    bool m_busy = false, m_stop = false, m_broken = false;
    std::thread m_preparer;
};

}  // namespace ombrix::files
