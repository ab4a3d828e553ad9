#include "framework/page_files.hpp"

#include <utility>

#include "base/main_thread.hpp"

namespace ombrix::framework {

std::optional<PageFiles::Place> PageFiles::counted() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_closed) {
            ++m_counted;
            return Place{m_generation};
        }
    }
    m_budget.give(1);
    return std::nullopt;
}

std::optional<PageFiles::Place> PageFiles::try_place() {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return std::nullopt;
    }
    if (!m_budget.try_take(1)) return std::nullopt;
    return counted();
}

void PageFiles::place(std::move_only_function<void(Place)> placed) {
    {
        // Once the web process has ended no place is given: what waits for one is let go of now, not
        // kept behind the places its files held.
        std::lock_guard lock(m_mutex);
        if (m_closed) return;
    }
    m_budget.take(1, [weak = weak_from_this(), placed = std::move(placed)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        auto place = self->counted();
        if (!place) return;
        // Never inline: what was granted before runs before, whichever thread granted it.
        post_to_main([self, place = *place, placed = std::move(placed)]() mutable {
            {
                std::lock_guard lock(self->m_mutex);
                if (self->m_closed) return;
            }
            placed(place);
        });
    });
}

std::optional<PageFiles::Place> PageFiles::wait_place(const std::function<bool()>& wanted) {
    auto open = [&] {
        std::lock_guard lock(m_mutex);
        return !m_closed;
    };
    if (!m_budget.wait_take(1, [&] { return open() && wanted(); })) return std::nullopt;
    return counted();
}

void PageFiles::release(Place place) {
    {
        std::lock_guard lock(m_mutex);
        // Places of a generation that was forgotten were given back then.
        if (place.generation != m_generation || m_counted == 0) return;
        --m_counted;
    }
    m_budget.give(1);
}

void PageFiles::sent_answer(std::uint64_t call, Place place) { m_answers[call] = place; }

void PageFiles::answer_released(std::uint64_t call) {
    auto it = m_answers.find(call);
    if (it == m_answers.end()) return;
    auto place = it->second;
    m_answers.erase(it);
    release(place);
}

bool PageFiles::holds_calls() const { return m_held > 0 || m_budget.waiting() > 0; }

void PageFiles::hold(std::move_only_function<void()> serve) {
    ++m_held;
    // `this` lives while the place is handed over (place() holds it), and the wait holds no owner of it.
    place([this, serve = std::move(serve)](Place place) mutable {
        --m_held;
        m_reserved = place;
        serve();
        // A call that made no file answer at once gives its place to the next.
        if (auto unused = take_reserved()) release(*unused);
    });
}

std::uint64_t PageFiles::generation() const {
    std::lock_guard lock(m_mutex);
    return m_generation;
}

std::optional<PageFiles::Place> PageFiles::take_reserved() { return std::exchange(m_reserved, std::nullopt); }

void PageFiles::forget_sent() {
    std::uint64_t forgiven = 0;
    {
        std::lock_guard lock(m_mutex);
        forgiven = std::exchange(m_counted, 0);
        ++m_generation;
    }
    m_answers.clear();
    if (forgiven > 0) m_budget.give(forgiven);
}

void PageFiles::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_answers.clear();
    m_budget.drop_waiting();
}

}  // namespace ombrix::framework
