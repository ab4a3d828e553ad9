#pragma once
// libcurl (7.88) opens its connection sockets, the socket pair that wakes a multi handle and the socket
// pair of each threaded name lookup without close-on-exec, and a process the web engine starts meanwhile
// would keep them: a camera stream or download the host closed would stay connected in that child. The
// connection sockets get the flag from the start through libcurl's open-socket callback; for the two
// pairs libcurl has no hook, so they are marked right after the call that made them.

#include <sys/socket.h>

#include <curl/curl.h>

#include <optional>

#include "base/process/descriptors.hpp"

namespace ombrix::http {

// libcurl's open-socket callback. It calls nothing of libcurl, so code that loads libcurl at run time
// can hand it over as well.
inline curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// curl_multi_init, with the handle's wake-up socket pair close-on-exec; null when libcurl can't make one.
CURLM* new_multi();

// The sockets of the transfers of one multi handle: each easy handle is watched before it is added,
// and the handle is performed through perform(). Used on the thread that performs the handle.
class TransferDescriptors {
public:
    TransferDescriptors() = default;
    TransferDescriptors(const TransferDescriptors&) = delete;
    TransferDescriptors& operator=(const TransferDescriptors&) = delete;

    // Sets the open-socket callback and this object's lookup-start callback on the easy handle.
    void watch(CURL* easy);

    // curl_multi_perform; the socket pairs of the name lookups started inside it are close-on-exec
    // when it returns.
    CURLMcode perform(CURLM* multi, int* running);

private:
    static int on_lookup_start(void* resolver, void* reserved, void* self);

    std::optional<process::DescriptorSnapshot> m_before_lookup;
};

// curl_easy_perform, with every descriptor of the transfer close-on-exec: the transfer runs on a multi
// handle of its own made by new_multi(), through TransferDescriptors.
CURLcode perform_easy(CURL* easy);

}  // namespace ombrix::http
