// How the program reaches libcurl and OpenSSL: a seam with two homes, chosen by the
// build (src/net/CMakeLists.txt).
//   loaded/  opens the shared libraries at run time (common/shared_library.h), so the
//            program starts without them and maps them at its first request.
//   linked/  takes the functions of libraries linked into the program: a Windows
//            program is one file, and has no system libcurl to open.
// Either way the rest of net/ calls them through the same tables.
#pragma once

#include "common/error.h"
#include "net/curl_library.h"
#include "net/openssl_library.h"

namespace tarvio::net {

// Every function of the table, or why one cannot be had. Called once per process
// (curl_library(), openssl_library() keep the result).
Expected<CurlLibrary> bind_curl();
Expected<OpenSslLibrary> bind_openssl();

}  // namespace tarvio::net
