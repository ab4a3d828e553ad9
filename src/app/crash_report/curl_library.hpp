#pragma once
// libcurl for crash reports, loaded the first time a client with a report address starts. A build or
// run without an address never loads it, nor the two dozen libraries it brings, so the console roles
// start without them.

#include <curl/curl.h>

namespace ombrix::app::crash_report {

struct CurlLibrary {
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

// The library, loaded and globally initialised once per process; null when it can't be loaded, and
// then nothing is sent.
const CurlLibrary* curl_library();

}  // namespace ombrix::app::crash_report
