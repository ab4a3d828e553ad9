#pragma once
// Flow control of one channel: the bytes the host has sent that the page has not yet taken. A sender
// may go on while fewer than the credit's bytes are in flight; the page acknowledges what its callback
// has taken, which makes room again. A page that takes nothing for the take limit while a sender waits
// ends the channel, as does a page that goes away or a part the page could not fetch. No GTK here.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>

namespace ombrix::framework {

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
    static constexpr std::chrono::minutes kTakeLimit{5};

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

    // Calls `wake` once, from the thread that makes room or ends the channel, or at once when there is
    // room or the channel has ended already (then answers false and keeps nothing). Answers a key that
    // cancels the wait before it is woken. The callback must not block; it only queues the waiter.
    struct WaitKey {
        std::uint64_t id = 0;
    };
    std::optional<WaitKey> on_room(std::move_only_function<void()> wake);
    // Removes a wait that has not been woken; answers whether it was still there.
    bool cancel_wait(WaitKey key);

    // Ends the channel as too slow when some sender has waited for room for `limit` and the page has
    // taken nothing in that time; answers whether it did. Called now and then by the channel's owner.
    bool end_if_stalled(Clock::time_point now, Clock::duration limit = kTakeLimit);

private:
    bool has_room_locked() const { return m_state == State::Open && m_in_flight < m_credit; }
    void wake_all_locked(std::unique_lock<std::mutex>& lock);
    // A waiter began to wait: the stall clock starts unless it already runs.
    void waiting_locked();

    const std::size_t m_credit;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::Open;
    std::uint64_t m_in_flight = 0;
    // Since when some sender has waited with nothing taken; unset while nobody waits.
    std::optional<Clock::time_point> m_stalled_since;
    int m_blocked = 0;
    struct Waiter {
        std::uint64_t id;
        std::move_only_function<void()> wake;
    };
    std::list<Waiter> m_waiters;
    std::uint64_t m_next_wait = 1;
};

}  // namespace ombrix::framework
