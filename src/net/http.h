// A small HTTPS client on libcurl: one request per call, each on a connection of
// its own, trusting only the root certificates it is given.
//
//   auto roots = RootStore::from_pem(build::root_certificates());   // once
//   HttpSettings settings{.roots = *roots, .user_agent = "TarvioCloudPrint/1.0"};
//   auto answer = perform(settings, HttpRequest{.url = "https://host/path"});
//   if (!answer) log(answer.error().display());
//   else use(answer->status, answer->body);
//
// Every status is an answer: the caller decides what a 404 or a 500 means. A failure
// before the final answer's headers are in (resolution, connection, TLS, proxy,
// redirect limit, time-out, a header that cannot be sent) is a TransportError. A
// failure while the body is read afterwards leaves the answer with an empty body and
// the failure in body_error; so does a body that grows past the request's
// max_body_bytes (kind TooLarge), which ends the transfer there: no answer is held
// in memory beyond its limit, whatever its Content-Length or content coding said.
//
// A download that reports its progress reads the pieces as they come:
//
//   HttpRequest request{.url = package_url, .accept_encoding = AcceptEncoding::Identity,
//                       .on_body_piece = [&](const BodyPiece& piece) { ... }};
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "common/error.h"
#include "net/curl_library.h"

typedef struct x509_store_st X509_STORE;  // NOLINT: OpenSSL's own spelling

namespace tarvio::net {

// Trusted root certificates, parsed once from a PEM bundle into one certificate
// store that every TLS connection shares: building a store from a full bundle for
// each connection costs more than the rest of a resumed handshake. OpenSSL locks a
// store for its lookups, and nothing adds to this one after it is built.
class RootStore {
public:
    // Fails when the bundle holds no certificate or a block that does not parse.
    static Expected<std::shared_ptr<const RootStore>> from_pem(std::string_view pem);

    ~RootStore();
    RootStore(const RootStore&) = delete;
    RootStore& operator=(const RootStore&) = delete;

    std::size_t size() const { return m_size; }
    // Makes these roots the certificate store of an OpenSSL SSL_CTX (shared, not copied).
    void install(void* ssl_ctx) const;

private:
    RootStore() = default;
    X509_STORE* m_store = nullptr;  // owned: one reference
    std::size_t m_size = 0;
};

// TLS sessions kept between requests, so that the next request's new connection
// resumes the last handshake instead of repeating it in full. Holds no connection. Bound to the
// roots it is made for: a session is only resumed under the roots that verified its certificate.
//
//   auto sessions = TlsSessions::create(roots);
//   HttpSettings settings{.roots = roots, .user_agent = "...", .tls_sessions = *sessions};
class TlsSessions {
public:
    static Expected<std::shared_ptr<TlsSessions>> create(std::shared_ptr<const RootStore> roots);

    ~TlsSessions();
    TlsSessions(const TlsSessions&) = delete;
    TlsSessions& operator=(const TlsSessions&) = delete;

    const RootStore* roots() const { return m_roots.get(); }
    CURLSH* get() const { return m_share; }

private:
    TlsSessions() = default;
    static void lock(CURL*, curl_lock_data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data, void* self);

    std::shared_ptr<const RootStore> m_roots;
    CURLSH* m_share = nullptr;
    std::mutex m_mutex;  // guards the share's session cache across threads
};

// Owns one libcurl easy handle.
class CurlEasy {
public:
    static Expected<CurlEasy> create();
    CurlEasy(CurlEasy&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    CurlEasy& operator=(CurlEasy&& other) noexcept;
    ~CurlEasy();
    CURL* get() const { return m_handle; }

private:
    explicit CurlEasy(CURL* handle) : m_handle(handle) {}
    CURL* m_handle;
};

// Owns a libcurl header list.
class CurlHeaderList {
public:
    CurlHeaderList() = default;
    CurlHeaderList(CurlHeaderList&& other) noexcept
        : m_list(std::exchange(other.m_list, nullptr)) {}
    CurlHeaderList& operator=(CurlHeaderList&&) = delete;
    ~CurlHeaderList() {
        if (m_list != nullptr) {
            curl().curl_slist_free_all(m_list);
        }
    }
    Expected<void> append(const std::string& line);
    curl_slist* get() const { return m_list; }

private:
    curl_slist* m_list = nullptr;
};

struct HttpHeader {
    std::string name;
    std::string value;
    bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

enum class BodyRead {
    Full,  // read the whole body into memory, decoded
    None,  // give the answer once its headers are in; the body is dropped unread
};

enum class AcceptEncoding {
    Compressed,  // offer "gzip, br, deflate" and decode the body
    Identity,    // offer none: the body arrives as stored, its length the Content-Length
};

// One piece of the final answer's body, as it arrived.
struct BodyPiece {
    std::uint16_t status = 0;
    std::optional<std::uint64_t> content_length{};  // the answer's, when it had one
    std::string_view data{};                        // decoded, as the body
};

// For a request that names no limit of its own.
inline constexpr std::size_t kDefaultMaxBodyBytes = 1024 * 1024;

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url{};
    HttpHeaders headers{};              // beside User-Agent, Accept and Accept-Encoding
    std::optional<std::string> body{};  // sent as is (POST)
    BodyRead body_read = BodyRead::Full;
    AcceptEncoding accept_encoding = AcceptEncoding::Compressed;
    // With BodyRead::Full: the most bytes of the decoded body that are read.
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
    // With BodyRead::Full: called on the calling thread for each piece of the final
    // answer's body as it arrives (the body is gathered all the same). Must not throw.
    std::function<void(const BodyPiece&)> on_body_piece{};
};

enum class TransportErrorKind {
    Builder,
    Connect,
    Tls,
    Proxy,
    Timeout,
    Redirect,  // the redirect limit, or a redirect to a scheme the settings do not allow
    Request,
    TooLarge,  // the body grew past the request's max_body_bytes
};

struct TransportError {
    TransportErrorKind kind;
    std::string url;
    std::string cause;  // libcurl's text, with its detail when it gave one

    // Short: what failed and the request's URL.
    std::string display() const;
    // Detailed: kind, URL and cause.
    std::string debug() const;
};

struct HttpResponse {
    std::string url;  // after redirects
    std::uint16_t status = 0;
    HttpHeaders headers;  // of the final answer, in the order received
    std::string body;     // decoded; empty when not read or when reading it failed
    // Why reading the body (BodyRead::Full) failed after the headers were in.
    std::optional<TransportError> body_error{};

    // "HttpResponse { url: "...", status: 200, headers: {"name": "value", ...} }"
    std::string debug() const;
};

enum class Schemes { HttpAndHttps, HttpsOnly };  // for the URL and every redirect

struct HttpSettings {
    std::shared_ptr<const RootStore> roots;
    std::string user_agent;
    std::chrono::milliseconds timeout{20000};  // the whole request, body included; 0: none
    long max_redirects = 10;
    Schemes schemes = Schemes::HttpAndHttps;
    std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's own (300 s)
    // 0: none. Otherwise a transfer that moves less than a byte a second for this long
    // fails with a Timeout: a limit for downloads too long for a whole-request one.
    std::chrono::seconds stall_timeout{0};
    // null: every request makes a full handshake. Otherwise made for the same roots.
    std::shared_ptr<TlsSessions> tls_sessions{};
};

// True when every byte is visible ASCII, a blank, a horizontal tab or 128 and above:
// what a header value may hold. Anything else (a line feed, byte 127) would let a
// value end the header or the request early.
bool is_valid_header_value(std::string_view value);

// Sends one request on a new connection that is closed after it (with tls_sessions
// its handshake may resume an earlier request's session). Offers TLS 1.2 and
// 1.3 with ALPN h2 and http/1.1, Accept "*/*", Accept-Encoding "gzip, br, deflate"
// (the body is decoded) unless the request asks for the identity, follows up to
// max_redirects redirects, and takes proxies from ALL_PROXY, HTTP_PROXY, HTTPS_PROXY
// and NO_PROXY in either case. A header that cannot be formed fails the request
// before anything is sent.
Expected<HttpResponse, TransportError> perform(const HttpSettings& settings,
                                               const HttpRequest& request);

}  // namespace tarvio::net
