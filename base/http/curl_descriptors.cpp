/*
 * Puts close-on-exec on the descriptors libcurl opens, by callback or by comparing against an
 * earlier snapshot. A lookup starting inside a perform leaves a snapshot in the shared object, and
 * the same perform call uses it up once libcurl returns. The blocking variant at the end drives
 * one easy handle through this path on a private multi handle.
 */
#include "base/http/curl_descriptors.hpp"


namespace ombrix::http {

CURLM* new_multi() {
    auto before = process::DescriptorSnapshot::take();
    CURLM* multi = curl_multi_init();
    before.close_on_exec_since();
    return multi;
}

void TransferDescriptors::watch(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec_socket);
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, &on_lookup_start);
    // The handle keeps this raw address, so the object must outlive its lookups.
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, this);
}

int TransferDescriptors::on_lookup_start(void*, void*, void* self) {
    // Called on the performing thread right before the lookup makes its socket pair.
    auto& descriptors = *static_cast<TransferDescriptors*>(self);
    // With several lookups in one perform, the first snapshot stays: a later one would already
    // contain the earlier pairs and miss them.
    if (!descriptors.m_before_lookup) descriptors.m_before_lookup = process::DescriptorSnapshot::take();
    // Nonzero would make libcurl abort the transfer.
    return 0;
}

CURLMcode TransferDescriptors::perform(CURLM* multi, int* running) {
    CURLMcode code = curl_multi_perform(multi, running);
    if (m_before_lookup) {
        m_before_lookup->close_on_exec_since();
        m_before_lookup.reset();
    }
    return code;
}

CURLcode perform_easy(CURL* easy) {
    CURLM* multi = new_multi();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    TransferDescriptors descriptors;
    descriptors.watch(easy);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    std::optional<CURLcode> result;
    for (;;) {
        int running = 0;
        CURLMcode code = descriptors.perform(multi, &running);
        if (code != CURLM_OK) {
            result = code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) break;
        // At most a second between performs, as curl_easy_perform does: progress callbacks that end
        // the transfer are asked at least that often.
        long wait_ms = -1;
        curl_multi_timeout(multi, &wait_ms);
        // -1 means libcurl has no timer set; so -1 and 5000 both become 1000, while 200 stays.
        if (wait_ms < 0 || wait_ms > 1000) wait_ms = 1000;
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
    int left = 0;
    // Read before the handle is removed, which invalidates its messages. A failure already stored
    // by the loop wins.
    while (CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy && !result) result = message->data.result;
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    return result.value_or(CURLE_FAILED_INIT);
}

}  // namespace ombrix::http
