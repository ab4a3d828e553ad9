#pragma once
// Flow control of one channel: the bytes the host has sent that the page has not yet taken. A sender
// may go on while fewer than the credit's bytes are in flight; the page acknowledges what its callback
// has taken, which makes room again. A page that takes nothing for the take limit while a sender waits
// ends the channel, as does a page that goes away or a part the page could not fetch. No GTK here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/runtime/wake.hpp"

namespace ombrix::framework {

// The one rule by which the host gives up on a page that a sender waits for, on a channel as on an
// answer in parts: once the page has taken nothing for the take limit while some sender waited. Any
// progress of the page restarts the limit. Not locked: its owner keeps it under its own lock.
class TakeWatch {
public:
    using Clock = std::chrono::steady_clock;
    // Five minutes: a page may be busy a long while (a large log decoding in its callback), and a
    // sender that waits holds little; only a page that has stopped altogether is given up on.
    static constexpr std::chrono::minutes kTakeLimit{5};

    // A sender began to wait: the clock starts unless it already runs.
    void waiting(Clock::time_point now = Clock::now()) {
        if (!m_since) m_since = now;
    }
    // The page took something: the clock restarts for those still waiting.
    void taken(Clock::time_point now = Clock::now()) {
        if (m_since) m_since = now;
    }
    // Nobody waits any more.
    void idle() { m_since.reset(); }
    bool watching() const { return m_since.has_value(); }
    // When the page is given up on unless it takes something first; only while watching.
    Clock::time_point deadline(Clock::duration limit = kTakeLimit) const { return *m_since + limit; }
    bool expired(Clock::time_point now, Clock::duration limit = kTakeLimit) const {
        return m_since && now - *m_since >= limit;
    }

private:
    std::optional<Clock::time_point> m_since;
};

class ChannelFlow {
public:
    using Clock = std::chrono::steady_clock;

    // Bytes in flight before a sender waits. Eight mebibytes keep a few frames of a stream in the page
    // while it works on one, and are small beside what a whole log would take.
    static constexpr std::size_t kCredit = 8u << 20;
    // The page acknowledges once it has taken this many bytes (page_script.cpp).
    static constexpr std::size_t kAckEvery = 2u << 20;
    // Every message counts at least this much, so that many small messages are bounded too.
    static constexpr std::size_t kMinCost = 256;
    // A sender that waits this long without the page taking anything ends the channel.
    static constexpr auto kTakeLimit = TakeWatch::kTakeLimit;

    enum class State { Open, Gone, Failed, TooSlow };

    explicit ChannelFlow(std::size_t credit = kCredit) : m_credit(credit) {}
    ChannelFlow(const ChannelFlow&) = delete;
    ChannelFlow& operator=(const ChannelFlow&) = delete;

    static std::size_t cost_of(std::size_t bytes) { return bytes < kMinCost ? kMinCost : bytes; }

    // Counts a message of `cost` bytes as in flight, room or not; false once the channel has ended.
    bool add(std::size_t cost);
    // The page has taken `bytes` more of what was sent.
    void taken(std::uint64_t bytes);
    // Ends the channel: every wait ends and every later add fails. The first ending is kept.
    void end(State why);

    State state() const;
    bool open() const { return state() == State::Open; }
    // Open with fewer bytes in flight than the credit.
    bool has_room() const;
    std::uint64_t in_flight() const;

    // Blocks the calling thread until there is room (true), or the channel ends or `stop` is requested
    // (false). A wait that sees the page take nothing for `limit` ends the channel as too slow.
    bool wait_room(std::stop_token stop = {}, Clock::duration limit = kTakeLimit);

    // Registers `wake` to be woken, outside the flow's lock, by the thread that makes room or ends the
    // channel. Registers nothing and answers none when there is room or the channel has ended already.
    // Answers a key that takes the wait back.
    struct WaitKey {
        std::uint64_t id = 0;
    };
    std::optional<WaitKey> on_room(runtime::Wake wake);
    // Removes a wait that has not been woken; answers whether it was still there.
    bool cancel_wait(WaitKey key);

    // Ends the channel as too slow when some sender has waited for room for `limit` and the page has
    // taken nothing in that time; answers whether it did. Called now and then by the channel's owner.
    bool end_if_stalled(Clock::time_point now, Clock::duration limit = kTakeLimit);

private:
    struct Waiter {
        std::uint64_t id;
        runtime::Wake wake;
    };

    bool has_room_locked() const { return m_state == State::Open && m_in_flight < m_credit; }
    void wake_all_locked(std::unique_lock<std::mutex>& lock);
    WaitKey add_waiter_locked(runtime::Wake wake);
    // Takes a waiter out of the list; it is handed back to be let go of outside the lock.
    std::optional<Waiter> remove_waiter_locked(WaitKey key);

    const std::size_t m_credit;
    mutable std::mutex m_mutex;
    State m_state = State::Open;
    std::uint64_t m_in_flight = 0;
    // How long the page has taken nothing while a sender waits.
    TakeWatch m_watch;
    // Every sender waiting for room, on a thread or as a coroutine.
    std::list<Waiter> m_waiters;
    std::uint64_t m_next_wait = 1;
};

}  // namespace ombrix::framework
