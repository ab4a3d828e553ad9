#pragma once
// The memory files on their way to one page's web process. Every raw answer, and every part of one,
// reaches the page as a memory file: a descriptor in the web process from the moment the host sends it
// until the page has copied its bytes. At most kMostFiles are on their way at a time, so that a burst
// of answers never takes the web process past its limit on open descriptors; further files wait their
// turn. While any file waits, the page's further calls wait too, in the same turn: a call held back
// costs the host nothing, where the answer it would make at once costs a descriptor or memory. Nothing
// here makes an answer fail. Free of GTK; any thread unless it says otherwise.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/runtime/budget.hpp"

namespace ombrix::framework {

class PageFiles : public std::enable_shared_from_this<PageFiles> {
public:
    // A web process takes a few dozen descriptors of its own; even four windows sharing one stay far
    // below a limit of 256 with this many each.
    static constexpr std::uint64_t kMostFiles = 32;

    // A file's place among those on their way. Places belong to the documents that the view has shown
    // since it last committed one (their generation).
    struct Place {
        std::uint64_t generation = 0;
    };

    // A place now, when one is free and nothing waits.
    std::optional<Place> try_place();
    // A place in turn: `placed` runs with it on the main thread, always after this call has returned.
    // Dropped unrun once the page's web process has ended.
    void place(std::move_only_function<void(Place)> placed);
    // A place in turn, waiting on this thread while `wanted()` holds; none once it says no or the page's
    // web process has ended.
    std::optional<Place> wait_place(const std::function<bool()>& wanted);
    // The file of the place has left the web process (the page copied it, or it was never sent).
    void release(Place place);

    // A file answer to the page's call `call` went out with the place. Main thread.
    void sent_answer(std::uint64_t call, Place place);
    // The page says it has let go of the file answer to `call`. Main thread.
    void answer_released(std::uint64_t call);

    // Whether a call that arrives now must wait its turn: files or calls wait already. Main thread.
    bool holds_calls() const;
    // Holds a call back: `serve` runs on the main thread in its turn, with a place reserved for a file
    // answer that it makes at once (take_reserved()). Dropped unrun once the page's web process has
    // ended. Main thread.
    void hold(std::move_only_function<void()> serve);
    // The place reserved for the held call being served, once. Main thread.
    std::optional<Place> take_reserved();

    // Counts the documents the view committed; a call held back in one generation whose turn comes in a
    // later one was made by a document that has left.
    std::uint64_t generation() const;

    // The view committed a document: files sent to the documents before no longer count. Their web
    // process may be one the view no longer hears (a page kept for going back lives in a process of
    // its own), and its word on them would never come.
    void forget_sent();
    // The page's web process has ended: every wait is dropped, and nothing is placed any more.
    void close();

private:
    // Counts a place taken from the budget for the current generation.
    std::optional<Place> counted();

    runtime::Budget m_budget{kMostFiles};
    mutable std::mutex m_mutex;
    bool m_closed = false;
    std::uint64_t m_generation = 0;
    // Places of the current generation not yet released.
    std::uint64_t m_counted = 0;
    // Main thread: the file answers on their way, by call; calls held back; the served call's place.
    std::unordered_map<std::uint64_t, Place> m_answers;
    std::uint64_t m_held = 0;
    std::optional<Place> m_reserved;
};

}  // namespace ombrix::framework
