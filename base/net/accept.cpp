#include "base/net/accept.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace ombrix::net {

Accepted accept_connection(int listener) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return {fd, false};
    switch (errno) {
        case EAGAIN:
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
            return {};
        default:
            // EMFILE, ENFILE, ENOBUFS, ENOMEM: a lack that lasts a while.
            return {-1, true};
    }
}

}  // namespace ombrix::net
