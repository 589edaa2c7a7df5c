#include "cloud/cloud_client.h"

#include <curl/curl.h>

#include "common/build_settings.h"
#include "net/curl_library.h"

namespace tarvio::cloud {
namespace {

// Accepts "http(s)://host[:port]" with at most a trailing "/": the requests append
// their own paths, so anything else in the origin would change where they go.
Expected<std::string> normalize_origin(std::string_view origin) {
    auto invalid = [&](std::string_view why) {
        return Error("invalid cloud origin \"" + std::string(origin) + "\": " + std::string(why));
    };
    const net::CurlLibrary& lib = *TRY(net::curl_library());
    CURLU* url = lib.curl_url();
    if (url == nullptr) {
        return Error("curl_url failed");
    }
    struct Free {
        CURLU* u;
        ~Free() { net::curl().curl_url_cleanup(u); }
    } free_url{url};
    const std::string text(origin);
    if (lib.curl_url_set(url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return invalid("not a URL");
    }
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (lib.curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) {
            return std::nullopt;
        }
        std::string s(value);
        lib.curl_free(value);
        return s;
    };
    const auto scheme = part(CURLUPART_SCHEME);
    // The device token travels in every request: never over plain HTTP.
    if (!scheme || *scheme != "https") {
        return invalid("the scheme must be https");
    }
    if (part(CURLUPART_USER) || part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT)) {
        return invalid("only scheme, host and port may be given");
    }
    if (const auto path = part(CURLUPART_PATH); path && *path != "/" && !path->empty()) {
        return invalid("only scheme, host and port may be given");
    }
    std::string normalized = text;
    if (normalized.ends_with('/')) {
        normalized.pop_back();
    }
    return normalized;
}

net::HttpRequest make_request(const CloudClient& client, const std::optional<std::string>& token,
                              std::string_view path) {
    net::HttpRequest request;
    request.url = client.origin + std::string(path);
    if (token) {
        request.headers.push_back({"Authorization", "Bearer " + *token});
    }
    return request;
}

}  // namespace

const Expected<std::shared_ptr<const net::RootStore>>& embedded_root_store() {
    // Parsed once for the process: every worker start and the update check reuse it.
    static const Expected<std::shared_ptr<const net::RootStore>> roots =
        net::RootStore::from_pem(build::root_certificates());
    return roots;
}

Expected<CloudClient> build_cloud_client() {
    const auto& roots = embedded_root_store();
    if (!roots) {
        return roots.error();
    }
    return build_cloud_client(build::cloud_origin(), roots.value());
}

Expected<CloudClient> build_cloud_client(std::string_view origin,
                                         std::shared_ptr<const net::RootStore> roots) {
    if (!roots) {
        return Error("no root certificates");
    }
    CloudClient client;
    client.origin = TRY(normalize_origin(origin));
    // Every request is a new connection; with the worker's sessions kept, each one
    // after the first resumes the last handshake.
    client.http.tls_sessions = TRY(net::TlsSessions::create(roots));
    client.http.roots = std::move(roots);
    client.http.user_agent = std::string(kCloudUserAgent);
    client.http.timeout = kCloudRequestTimeout;
    client.http.max_redirects = 10;
    // The origin is https, and so must be every place a redirect leads: the list of
    // jobs that print comes only from a server that proved who it is.
    client.http.schemes = net::Schemes::HttpsOnly;
    return client;
}

Expected<JobsAnswer, net::TransportError> poll_jobs(const CloudClient& client,
                                                    const std::optional<std::string>& token) {
    net::HttpRequest request = make_request(client, token, kJobsPath);
    request.max_body_bytes = kMaxJobsBodyBytes;
    auto answer = net::perform(client.http, request);
    if (!answer) {
        return std::move(answer).error();
    }
    // Unlike a body cut off on the way, an oversized one is the service's answer, and
    // an empty body in its place would only hide why nothing prints.
    if (answer->body_error && answer->body_error->kind == net::TransportErrorKind::TooLarge) {
        return std::move(*answer->body_error);
    }
    return JobsAnswer{answer->status, std::move(answer->body)};
}

AckOutcome send_ack(const CloudClient& client, const std::optional<std::string>& token,
                    std::uint64_t id) {
    net::HttpRequest request = make_request(client, token, kAckPath);
    request.method = "POST";
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.body = "id=" + std::to_string(id);
    request.body_read = net::BodyRead::None;
    return net::perform(client.http, request);
}

std::string render_debug(const AckOutcome& outcome) {
    return outcome ? outcome.value().debug() : outcome.error().debug();
}

}  // namespace tarvio::cloud
