// libcurl behind the small request/answer interface of http.h.
//
// Trust: CURLOPT_CAINFO and CURLOPT_CAPATH are cleared (a CA blob alone would not
// switch off the system directory) and the roots go in through
// CURLOPT_SSL_CTX_FUNCTION, so libcurl's own defaults never add a system store.
//
// Header or body failure: libcurl reports one result for the whole transfer, so the
// header callback follows the answers as they arrive and notes when the final one
// (not an interim 1xx, not a redirect that will be followed) has all its headers.
// A failure after that point is a failed body read, not a failed request.
#include "net/http.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "net/openssl_library.h"

namespace tarvio::net {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What the callbacks learn about the answer while the transfer runs.
struct Exchange {
    CURL* handle = nullptr;
    BodyRead body_read = BodyRead::Full;
    std::size_t max_body_bytes = 0;
    bool too_large = false;  // the body grew past max_body_bytes: reading stopped
    const std::function<void(const BodyPiece&)>* on_body_piece = nullptr;
    long status = 0;  // of the answer whose headers are arriving
    bool has_location = false;
    bool final_headers = false;  // the final answer's headers are all in
    HttpHeaders headers;
    std::string body;
    std::optional<std::optional<std::uint64_t>> content_length;  // set at the first piece
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t total = size * count;
    std::string_view line(data, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {  // a new answer: interim, redirect or final
        ex.headers.clear();
        ex.has_location = false;
        ex.final_headers = false;
        ex.status = 0;
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            ex.status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        }
    } else if (line.empty()) {
        const bool followed_redirect =
            ex.status >= 300 && ex.status < 400 && ex.status != 304 && ex.has_location;
        ex.final_headers = ex.status >= 200 && !followed_redirect;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        HttpHeader h{std::string(line.substr(0, colon)),
                     std::string(trim_ows(line.substr(colon + 1)))};
        if (ascii_iequals(h.name, "location")) {
            ex.has_location = true;
        }
        ex.headers.push_back(std::move(h));
    }
    return total;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    if (ex.body_read == BodyRead::None) {
        return 0;  // ends the transfer: the answer is complete without its body
    }
    const std::size_t length = size * count;
    // The pieces come decoded, a few KiB at a time: a small body that inflates without
    // end is stopped here as early as one that says its length.
    if (length > ex.max_body_bytes - ex.body.size()) {
        ex.too_large = true;
        return 0;  // ends the transfer
    }
    ex.body.append(data, length);
    if (*ex.on_body_piece) {
        // libcurl passes on no body of a redirect that it follows: every piece is the
        // final answer's. Its length is libcurl's, which drops a Content-Length that
        // came beside chunked transfer coding.
        if (!ex.content_length) {
            curl_off_t announced = -1;
            const bool known =
                curl().curl_easy_getinfo(ex.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                                         &announced) == CURLE_OK &&
                announced >= 0;
            ex.content_length =
                known ? std::optional(static_cast<std::uint64_t>(announced)) : std::nullopt;
        }
        (*ex.on_body_piece)(BodyPiece{static_cast<std::uint16_t>(ex.status), *ex.content_length,
                                      std::string_view(data, length)});
    }
    return length;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
    static_cast<const RootStore*>(user)->install(ssl_ctx);
    return CURLE_OK;
}

TransportErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return TransportErrorKind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return TransportErrorKind::Connect;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
            return TransportErrorKind::Proxy;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return TransportErrorKind::Tls;
        case CURLE_TOO_MANY_REDIRECTS:
            return TransportErrorKind::Redirect;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return TransportErrorKind::Builder;
        default:
            return TransportErrorKind::Request;
    }
}

std::string_view kind_name(TransportErrorKind kind) {
    switch (kind) {
        case TransportErrorKind::Builder:
            return "Builder";
        case TransportErrorKind::Connect:
            return "Connect";
        case TransportErrorKind::Tls:
            return "Tls";
        case TransportErrorKind::Proxy:
            return "Proxy";
        case TransportErrorKind::Timeout:
            return "Timeout";
        case TransportErrorKind::Redirect:
            return "Redirect";
        case TransportErrorKind::Request:
            return "Request";
        case TransportErrorKind::TooLarge:
            return "TooLarge";
    }
    return "Request";
}

// Quotes a text for the debug renderings: backslash escapes for quote, backslash
// and control bytes, so a rendering stays on one line whatever a server sent.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b == 0x7F) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

#define TARVIO_SETOPT(handle, option, value)                                                  \
    do {                                                                                      \
        if (CURLcode c_ = curl().curl_easy_setopt(handle, option, value); c_ != CURLE_OK) {   \
            return TransportError{TransportErrorKind::Builder, request.url,                   \
                                  std::string(#option ": ") + curl().curl_easy_strerror(c_)}; \
        }                                                                                     \
    } while (0)

}  // namespace

// --- RootStore ---

Expected<std::shared_ptr<const RootStore>> RootStore::from_pem(std::string_view pem) {
    const OpenSslLibrary& ssl = *TRY(with_context(openssl_library(), "reading root certificates"));
    std::shared_ptr<RootStore> roots(new RootStore());
    roots->m_store = ssl.X509_STORE_new();
    BIO* bio = ssl.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (roots->m_store == nullptr || bio == nullptr) {
        ssl.BIO_free(bio);
        return Error("reading root certificates: out of memory");
    }
    // An intermediate in the bundle may anchor a chain, as with libcurl's own stores.
    ssl.X509_STORE_set_flags(roots->m_store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    ssl.ERR_clear_error();
    while (X509* cert = ssl.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // A certificate that is in the bundle twice is added once.
        ssl.X509_STORE_add_cert(roots->m_store, cert);  // takes its own reference
        ssl.X509_free(cert);
        ++roots->m_size;
    }
    ssl.BIO_free(bio);
    // The loop ends at the end of the bundle (PEM "no start line") or at a block that
    // does not parse; only the first is a clean end.
    const unsigned long last = ssl.ERR_peek_last_error();
    ssl.ERR_clear_error();
    if (last != 0 &&
        !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
        return Error("reading root certificates: a certificate in the bundle does not parse");
    }
    if (roots->m_size == 0) {
        return Error("reading root certificates: the bundle holds no certificate");
    }
    return std::shared_ptr<const RootStore>(std::move(roots));
}

RootStore::~RootStore() {
    openssl().X509_STORE_free(m_store);  // a store exists only once the library is open
}

void RootStore::install(void* ssl_ctx) const {
    // The context takes a reference of its own.
    openssl().SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), m_store);
}

// --- TlsSessions ---

Expected<std::shared_ptr<TlsSessions>> TlsSessions::create(std::shared_ptr<const RootStore> roots) {
    if (!roots) {
        return Error("no root certificates");
    }
    (void)TRY(curl_library());
    std::shared_ptr<TlsSessions> sessions(new TlsSessions());
    sessions->m_roots = std::move(roots);
    sessions->m_share = curl().curl_share_init();
    if (sessions->m_share == nullptr) {
        return Error("curl_share_init failed");
    }
    for (CURLSHcode code :
         {curl().curl_share_setopt(sessions->m_share, CURLSHOPT_LOCKFUNC, &TlsSessions::lock),
          curl().curl_share_setopt(sessions->m_share, CURLSHOPT_UNLOCKFUNC, &TlsSessions::unlock),
          curl().curl_share_setopt(sessions->m_share, CURLSHOPT_USERDATA, sessions.get()),
          curl().curl_share_setopt(sessions->m_share, CURLSHOPT_SHARE,
                                   CURL_LOCK_DATA_SSL_SESSION)}) {
        if (code != CURLSHE_OK) {
            return Error(std::string("curl_share_setopt: ") + curl().curl_share_strerror(code));
        }
    }
    return sessions;
}

TlsSessions::~TlsSessions() {
    curl().curl_share_cleanup(m_share);
}

void TlsSessions::lock(CURL*, curl_lock_data, curl_lock_access, void* self) {
    static_cast<TlsSessions*>(self)->m_mutex.lock();
}

void TlsSessions::unlock(CURL*, curl_lock_data, void* self) {
    static_cast<TlsSessions*>(self)->m_mutex.unlock();
}

// --- CurlEasy, CurlHeaderList ---

Expected<CurlEasy> CurlEasy::create() {
    (void)TRY(curl_library());
    CURL* handle = curl().curl_easy_init();
    if (handle == nullptr) {
        return Error("curl_easy_init failed");
    }
    return CurlEasy(handle);
}

CurlEasy& CurlEasy::operator=(CurlEasy&& other) noexcept {
    if (this != &other) {
        curl().curl_easy_cleanup(m_handle);
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

CurlEasy::~CurlEasy() {
    curl().curl_easy_cleanup(m_handle);
}

Expected<void> CurlHeaderList::append(const std::string& line) {
    (void)TRY(curl_library());
    curl_slist* next = curl().curl_slist_append(m_list, line.c_str());
    if (next == nullptr) {
        return Error("curl_slist_append failed");
    }
    m_list = next;
    return {};
}

// --- renderings ---

std::string HttpResponse::debug() const {
    std::string out = "HttpResponse { url: " + quoted(url) + ", status: " + std::to_string(status) +
                      ", headers: {";
    for (std::size_t i = 0; i < headers.size(); ++i) {
        out += (i == 0 ? "" : ", ") + quoted(headers[i].name) + ": " + quoted(headers[i].value);
    }
    return out + "} }";
}

std::string TransportError::display() const {
    switch (kind) {
        case TransportErrorKind::Builder:
            return "builder error for url (" + url + ")";
        case TransportErrorKind::Redirect:
            return "error following redirect for url (" + url + ")";
        case TransportErrorKind::TooLarge:
            return "answer too large for url (" + url + ")";
        default:
            return "error sending request for url (" + url + ")";
    }
}

std::string TransportError::debug() const {
    return "TransportError { kind: " + std::string(kind_name(kind)) + ", url: " + quoted(url) +
           ", cause: " + quoted(cause) + " }";
}

bool is_valid_header_value(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) {
            return false;
        }
    }
    return true;
}

// --- perform ---

Expected<HttpResponse, TransportError> perform(const HttpSettings& settings,
                                               const HttpRequest& request) {
    auto builder_error = [&](std::string cause) {
        return TransportError{TransportErrorKind::Builder, request.url, std::move(cause)};
    };
    if (!settings.roots) {
        return builder_error("no root certificates");
    }
    // libcurl cannot tell roots given through the SSL_CTX callback apart: a session
    // kept under other roots would skip this request's certificate check.
    if (settings.tls_sessions && settings.tls_sessions->roots() != settings.roots.get()) {
        return builder_error("TLS sessions kept for other root certificates");
    }
    if (request.method != "GET" && request.method != "POST") {
        return builder_error("unsupported method " + request.method);
    }
    CurlHeaderList header_list;
    for (const HttpHeader& h : request.headers) {
        if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_token_char)) {
            return builder_error("invalid header name");
        }
        if (!is_valid_header_value(h.value)) {
            return builder_error("invalid header value for " + h.name);
        }
        // "Name:" with nothing after it would remove the header; "Name;" sends it empty.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        if (!header_list.append(line)) {
            return builder_error("out of memory");
        }
    }
    if (!is_valid_header_value(settings.user_agent)) {
        return builder_error("invalid User-Agent");
    }

    auto easy = CurlEasy::create();
    if (!easy) {
        return builder_error(easy.error().display());
    }
    CURL* h = easy->get();
    Exchange ex;
    ex.handle = h;
    ex.body_read = request.body_read;
    ex.max_body_bytes = request.max_body_bytes;
    ex.on_body_piece = &request.on_body_piece;
    char error_text[CURL_ERROR_SIZE] = {};

    TARVIO_SETOPT(h, CURLOPT_URL, request.url.c_str());
    const char* schemes = settings.schemes == Schemes::HttpsOnly ? "https" : "http,https";
    TARVIO_SETOPT(h, CURLOPT_PROTOCOLS_STR, schemes);
    TARVIO_SETOPT(h, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
    TARVIO_SETOPT(h, CURLOPT_NOSIGNAL, 1L);
    TARVIO_SETOPT(h, CURLOPT_ERRORBUFFER, error_text);
    TARVIO_SETOPT(h, CURLOPT_USERAGENT, settings.user_agent.c_str());
    TARVIO_SETOPT(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
    if (settings.connect_timeout.count() > 0) {
        TARVIO_SETOPT(h, CURLOPT_CONNECTTIMEOUT_MS,
                      static_cast<long>(settings.connect_timeout.count()));
    }
    if (settings.stall_timeout.count() > 0) {
        TARVIO_SETOPT(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        TARVIO_SETOPT(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_timeout.count()));
    }
    // One connection per request: a fresh handle has no pool, and this one keeps none.
    // The TLS sessions' share holds sessions only, never a connection.
    TARVIO_SETOPT(h, CURLOPT_FRESH_CONNECT, 1L);
    TARVIO_SETOPT(h, CURLOPT_FORBID_REUSE, 1L);
    TARVIO_SETOPT(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    TARVIO_SETOPT(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    TARVIO_SETOPT(h, CURLOPT_SSL_VERIFYPEER, 1L);
    TARVIO_SETOPT(h, CURLOPT_SSL_VERIFYHOST, 2L);
    TARVIO_SETOPT(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    TARVIO_SETOPT(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    TARVIO_SETOPT(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    TARVIO_SETOPT(h, CURLOPT_SSL_CTX_DATA, const_cast<RootStore*>(settings.roots.get()));
    if (settings.tls_sessions) {
        TARVIO_SETOPT(h, CURLOPT_SHARE, settings.tls_sessions->get());
    }
    if (request.accept_encoding == AcceptEncoding::Compressed) {
        TARVIO_SETOPT(h, CURLOPT_ACCEPT_ENCODING, "gzip, br, deflate");
    }
    TARVIO_SETOPT(h, CURLOPT_FOLLOWLOCATION, 1L);
    TARVIO_SETOPT(h, CURLOPT_MAXREDIRS, settings.max_redirects);
    TARVIO_SETOPT(h, CURLOPT_HEADERFUNCTION, on_header);
    TARVIO_SETOPT(h, CURLOPT_HEADERDATA, &ex);
    TARVIO_SETOPT(h, CURLOPT_WRITEFUNCTION, on_body);
    TARVIO_SETOPT(h, CURLOPT_WRITEDATA, &ex);
    TARVIO_SETOPT(h, CURLOPT_HTTPHEADER, header_list.get());
    // libcurl reads every proxy variable itself except upper-case HTTP_PROXY, which
    // it leaves out because a CGI program would find a request header there. This is
    // no CGI program, so that one variable is applied here.
    if (request.url.starts_with("http://") && std::getenv("http_proxy") == nullptr) {
        if (const char* proxy = std::getenv("HTTP_PROXY"); proxy != nullptr && *proxy != '\0') {
            TARVIO_SETOPT(h, CURLOPT_PROXY, proxy);
        }
    }
    static const std::string kNoBody;
    if (request.method == "POST") {
        const std::string& body = request.body ? *request.body : kNoBody;
        TARVIO_SETOPT(h, CURLOPT_POST, 1L);
        TARVIO_SETOPT(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        TARVIO_SETOPT(h, CURLOPT_POSTFIELDS, body.c_str());
    }

    const CURLcode code = curl().curl_easy_perform(h);
    auto failure = [&] {
        if (ex.too_large) {
            return TransportError{TransportErrorKind::TooLarge, request.url,
                                  "the answer's body is larger than the limit of " +
                                      std::to_string(request.max_body_bytes) + " bytes"};
        }
        std::string cause = curl().curl_easy_strerror(code);
        if (error_text[0] != '\0') {
            cause += std::string(": ") + error_text;
        }
        // A Location whose scheme the settings leave out is refused, not followed.
        const bool refused_redirect = code == CURLE_UNSUPPORTED_PROTOCOL && ex.has_location;
        return TransportError{refused_redirect ? TransportErrorKind::Redirect : kind_of(code),
                              request.url, std::move(cause)};
    };
    if (code != CURLE_OK && !ex.final_headers) {
        return failure();
    }

    HttpResponse response;
    long status = 0;
    curl().curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<std::uint16_t>(status);
    const char* effective_url = nullptr;
    curl().curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective_url);
    response.url = effective_url != nullptr ? effective_url : request.url;
    response.headers = std::move(ex.headers);
    // A failure after the headers leaves the body empty. With BodyRead::None the
    // transfer ended at the unread body, as asked: no failure.
    if (code == CURLE_OK) {
        response.body = std::move(ex.body);
    } else if (request.body_read == BodyRead::Full) {
        response.body_error = failure();
    }
    return response;
}

}  // namespace tarvio::net
