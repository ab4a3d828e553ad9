#pragma once
// A budget of units (descriptors, bytes) that takers share in the order they asked. A taker whose
// units do not fit waits its turn, and everyone behind it waits too, so that a large taker is never
// passed over for ever by small ones; a taker of more than the whole budget is served once all else has
// been given back. Nothing here fails: a taker waits, however long the others hold their units, unless
// a waiting thread gives up or the budget's owner drops every wait. Any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace ombrix::runtime {

class Budget {
public:
    explicit Budget(std::uint64_t capacity) : m_capacity(capacity) {}
    // Waits still queued are dropped (see drop_waiting()).
    ~Budget();
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    std::uint64_t capacity() const { return m_capacity; }
    // Units taken and not given back.
    std::uint64_t used() const;
    // Takers waiting for their turn.
    std::size_t waiting() const;

    // Takes the units now when nobody waits and they fit; otherwise takes nothing.
    bool try_take(std::uint64_t units);

    // Takes the units in turn. `granted` runs once they are taken: at once on this thread when they fit
    // now, else later on the thread whose give() or whose waiter's giving up made them fit. It runs
    // outside the budget's lock and must not block.
    void take(std::uint64_t units, std::move_only_function<void()> granted);
    // Takes the units in turn, waiting on this thread while `wanted()` holds; it is asked every `slice`.
    // Answers whether the units were taken: false, having taken nothing, once `wanted()` says no or the
    // wait is dropped.
    bool wait_take(std::uint64_t units, const std::function<bool()>& wanted,
                   std::chrono::milliseconds slice = std::chrono::milliseconds(100));

    void give(std::uint64_t units);

    // Ends every wait without granting it: callbacks are destroyed unrun, threads that wait are told no.
    void drop_waiting();

private:
    // A thread's wait; set under the budget's lock.
    struct Turn {
        std::condition_variable came;
        bool granted = false;
        bool dropped = false;
    };
    struct Waiter {
        std::uint64_t id;
        std::uint64_t units;
        std::move_only_function<void()> granted;  // a callback's wait
        std::shared_ptr<Turn> turn;               // a thread's wait
    };
    using Granted = std::list<std::move_only_function<void()>>;

    bool fits_locked(std::uint64_t units) const { return m_used == 0 || m_used + units <= m_capacity; }
    // Takes the units of the waiters at the front that fit now: threads are woken, callbacks are
    // answered to be run once the lock is released.
    Granted grant_locked();
    static void run(Granted granted);

    const std::uint64_t m_capacity;
    mutable std::mutex m_mutex;
    std::uint64_t m_used = 0;
    std::list<Waiter> m_waiters;
    std::uint64_t m_next = 1;
};

// Units taken from a budget, given back when the lease goes.
class BudgetLease {
public:
    BudgetLease() = default;
    // Units already taken from `budget`.
    BudgetLease(Budget& budget, std::uint64_t units) : m_budget(&budget), m_units(units) {}
    BudgetLease(BudgetLease&& other) noexcept
        : m_budget(std::exchange(other.m_budget, nullptr)), m_units(other.m_units) {}
    BudgetLease& operator=(BudgetLease&& other) noexcept {
        if (this != &other) {
            reset();
            m_budget = std::exchange(other.m_budget, nullptr);
            m_units = other.m_units;
        }
        return *this;
    }
    ~BudgetLease() { reset(); }

    // Waits on this thread for the units in turn, while `wanted()` holds; an empty lease once it says no.
    static BudgetLease wait(Budget& budget, std::uint64_t units, const std::function<bool()>& wanted) {
        return budget.wait_take(units, wanted) ? BudgetLease(budget, units) : BudgetLease();
    }

    explicit operator bool() const { return m_budget != nullptr; }
    void reset() {
        if (auto* budget = std::exchange(m_budget, nullptr)) budget->give(m_units);
    }

private:
    Budget* m_budget = nullptr;
    std::uint64_t m_units = 0;
};

}  // namespace ombrix::runtime
