/*
 * Resolves the libcurl functions that crash reports use into one table of pointers at run time,
 * filled through load() on the first curl_library() call and answered unchanged afterwards.
 */
#include "src/app/crash_report/curl_library.hpp"

#include <dlfcn.h>

namespace ombrix::app::crash_report {

namespace {

template <class F>
bool bind(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(::dlsym(library, name));
    return function != nullptr;
}

const CurlLibrary* load() {
    // The desktop part links libcurl itself; loading it again here answers the same copy.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static CurlLibrary curl;
    CURLcode (*global_init)(long) = nullptr;
    bool bound = bind(library, "curl_global_init", global_init) && bind(library, "curl_easy_init", curl.easy_init) &&
                 bind(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                 bind(library, "curl_easy_setopt", curl.easy_setopt) &&
                 bind(library, "curl_easy_perform", curl.easy_perform) &&
                 bind(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                 bind(library, "curl_slist_append", curl.slist_append) &&
                 bind(library, "curl_slist_free_all", curl.slist_free_all);
    // A missing symbol ends the chain above, so global_init runs only when it and the whole table
    // are bound.
    if (!bound || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &curl;
}

}  // namespace

const CurlLibrary* curl_library() {
    // The answer is kept even when it is null, so a failed load is not tried again.
    static const CurlLibrary* loaded = load();
    return loaded;
}

}  // namespace ombrix::app::crash_report
