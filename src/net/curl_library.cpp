#include "net/curl_library.h"

#include <string>

#include "net/library_binding.h"

namespace tarvio::net {
namespace {

Expected<CurlLibrary> open_curl() {
    Expected<CurlLibrary> curl = bind_curl();
    if (!curl) {
        return curl;
    }
    // On the thread of the first request, beside others: libcurl's set-up is
    // thread-safe since 7.84, and nothing else in the process sets it up.
    if (const CURLcode code = curl->curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        return Error(std::string("curl_global_init: ") + curl->curl_easy_strerror(code), code);
    }
    return curl;
}

const Expected<CurlLibrary>& opened() {
    static const Expected<CurlLibrary> library = open_curl();
    return library;
}

}  // namespace

Expected<const CurlLibrary*> curl_library() {
    return opened_table(opened());
}

const CurlLibrary& curl() {
    return *opened();
}

}  // namespace tarvio::net
