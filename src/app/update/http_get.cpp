/*
 * Runs one blocking GET on a fresh libcurl handle per call, limited to HTTPS for the request and
 * for up to five redirects. http_get builds the header list and options and points the write
 * callback at a Transfer that links the handle, the caller's OnPiece and the HttpAnswer being
 * filled. It then runs curl_easy_perform. The callback copies every piece into the body and reads
 * the status and length on the first piece; when no piece arrives, http_get reads them afterwards.
 * A transport failure becomes an Error, while any HTTP status is returned as an answer.
 */
#include "app/update/http_get.h"

#include <curl/curl.h>

#include <memory>

namespace tarvio::update {
namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared between http_get and on_write through CURLOPT_WRITEDATA; it lives on http_get's
// stack, so it is valid only while curl_easy_perform runs.
struct Transfer {
    CURL* curl = nullptr;
    const OnPiece* on_piece = nullptr;
    HttpAnswer* answer = nullptr;
    // Set on the first piece, so the status and Content-Length are read once, and so http_get can
    // tell whether it must read them itself.
    bool started = false;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Returning any count other than size times count makes libcurl end the transfer with a write
    // error.
    const std::size_t n = size * count;
    if (!t->started) {
        t->started = true;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->answer->status);
        curl_off_t length = -1;
        if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length >= 0) {
            t->answer->content_length = static_cast<std::uint64_t>(length);
        }
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    t->answer->body.insert(t->answer->body.end(), bytes, bytes + n);
    // The body is kept whatever the status; only 2xx pieces reach on_piece, and only when the
    // caller gave one (an empty std::function tests false).
    if (*t->on_piece && t->answer->status >= 200 && t->answer->status <= 299) {
        (*t->on_piece)(std::span<const std::uint8_t>(bytes, n), t->answer->content_length);
    }
    return n;
}

}  // namespace

Expected<HttpAnswer> http_get(const HttpGet& request, const OnPiece& on_piece) {
    // A function-local static: curl_global_init runs once per process on the first call, and a
    // failure there is answered the same way on every later call.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) {
        return Error("libcurl could not be initialised");
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        return Error("libcurl could not create a handle");
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& h : request.headers) {
        curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
        if (!grown) {
            return Error("out of memory for the request headers");
        }
        (void)headers.release();
        headers.reset(grown);
    }

    HttpAnswer answer;
    Transfer transfer{curl.get(), &on_piece, &answer, false};
    // Zero-filled so that an empty first byte means libcurl wrote no detail, and
    // curl_easy_strerror's text of rc is used instead.
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // With timeout 0 there is no overall limit; instead, a transfer that moves under 1 byte per
    // second for 60 seconds is ended.
    if (request.timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    } else {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kStallTimeout.count()));
    }
    if (!request.root_certificates.empty()) {
        curl_blob roots{const_cast<char*>(request.root_certificates.data()),
                        request.root_certificates.size(), CURL_BLOB_COPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
        // The blob alone does not stop libcurl from also trusting the system's store.
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        return Error(error_text[0] ? error_text : curl_easy_strerror(rc), static_cast<int>(rc))
            .context("request to " + request.url + " failed");
    }
    // An empty body never calls on_write, so the status would otherwise stay 0.
    if (!transfer.started) {  // no body: the status is known only now
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
        curl_off_t length = -1;
        if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length >= 0) {
            answer.content_length = static_cast<std::uint64_t>(length);
        }
    }
    return answer;
}

}  // namespace tarvio::update
