#pragma once
// How many bytes a TCP connection has received, as the system counts them: every packet of the peer
// counts, also those that a library takes off the socket without handing anything on.

#include <cstdint>
#include <optional>

namespace ombrix::storage_sftp {

// Empty where the descriptor is no TCP socket or the system keeps no such count.
std::optional<std::uint64_t> tcp_bytes_received(int fd);

}  // namespace ombrix::storage_sftp
