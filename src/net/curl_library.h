// libcurl, bound when the program first needs it (net/library_binding.h: opened
// at run time, or linked in): every call into it goes through this table.
//
//   const CurlLibrary* curl = TRY(curl_library());
//   CURL* handle = curl->curl_easy_init();
#pragma once

#include <curl/curl.h>

#include "common/error.h"
#include "common/shared_library.h"

namespace tarvio::net {

// clang-format off
#define TARVIO_CURL_FUNCTIONS(X) \
    X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) \
    X(curl_easy_perform) X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_share_init) \
    X(curl_share_setopt) X(curl_share_cleanup) X(curl_share_strerror) X(curl_slist_append) \
    X(curl_slist_free_all) X(curl_url) X(curl_url_set) X(curl_url_get) X(curl_url_cleanup) \
    X(curl_free)
// clang-format on

struct CurlLibrary {
    TARVIO_CURL_FUNCTIONS(TARVIO_LIBRARY_FUNCTION)
};

// Binds libcurl and runs curl_global_init() the first time; the same result after
// (a call during the first waits for it).
Expected<const CurlLibrary*> curl_library();

// The opened library, where a successful curl_library() came first (a handle's
// destructor, a callback of a transfer).
const CurlLibrary& curl();

}  // namespace tarvio::net
