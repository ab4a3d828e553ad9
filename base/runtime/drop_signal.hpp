#pragma once
// A signal with one sending side that fires when raised or when the sending side is destroyed;
// receivers hold std::stop_tokens, which see it fired whether that happened before they started to
// wait or while they wait.

#include <stop_token>
#include <utility>

namespace ombrix::runtime {

class DropSignal {
public:
    DropSignal() = default;
    DropSignal(DropSignal&&) noexcept = default;
    DropSignal& operator=(DropSignal&& other) noexcept {
        if (this != &other) {
            raise();
            m_source = std::move(other.m_source);
        }
        return *this;
    }
    ~DropSignal() { raise(); }

    // Fires the signal; stop callbacks of waiting receivers run inside this call.
    void raise() { m_source.request_stop(); }
    std::stop_token token() const { return m_source.get_token(); }

private:
    std::stop_source m_source;
};

}  // namespace ombrix::runtime
