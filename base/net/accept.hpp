#pragma once
// Accepting connections on a listening socket the same way everywhere: when the process runs out of
// descriptors or memory, an accept fails at once for as long as that lasts, and a listener that
// retried at once would only spin. It waits kAcceptPause instead, then tries again.

#include <chrono>

namespace ombrix::net {

inline constexpr std::chrono::milliseconds kAcceptPause{100};

struct Accepted {
    // The connection (close-on-exec), or -1.
    int fd = -1;
    // No connection, and the listener waits kAcceptPause before it accepts again.
    bool pause = false;
};

// Accepts one connection waiting on the listener. Nothing waiting (a non-blocking listener), a peer
// that left before it was accepted or an interrupted call give -1 without a pause.
Accepted accept_connection(int listener);

}  // namespace ombrix::net
