/*
 * Builds this program's updater settings, checks them in Updater::create, finds a newer release in
 * check(), and in download_and_install fetches the package and passes its bytes to
 * install_release. restart() leaves the work to this platform's home. Every request goes through
 * fetch() with HTTPS-only settings, and every failure is returned marked with an UpdaterErrorKind.
 */
#include "update/updater.h"

#include <algorithm>
#include <cctype>
#include <span>

#include "common/executable.h"
#include "common/identity.h"
#include "common/log.h"
#include "net/http.h"
#include "update/release.h"

namespace tarvio::update {
namespace {

// The whole-request limit for the manifest; the download passes 0 here instead.
constexpr std::chrono::seconds kCheckTimeout{30};
constexpr std::chrono::seconds kConnectTimeout{30};
// The download has no whole-request limit (a package on a slow line may take long);
// one that moves nothing for this long ends instead.
constexpr std::chrono::seconds kStallTimeout{60};
constexpr long kMaxRedirects = 5;

// Case-insensitive for the hex digits of the percent-encoded braces.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // Every character is compared without case, so "{{TARGET}}" and "%7b%7btarget%7d%7d" both
    // match.
    auto equal_ci = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    };
    std::size_t pos = 0;
    for (;;) {
        auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(pos), text.end(),
                              from.begin(), from.end(), equal_ci);
        if (it == text.end()) {
            return;
        }
        // The search resumes after the inserted text, so a value that contains the pattern is not
        // expanded again.
        pos = static_cast<std::size_t>(it - text.begin());
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// TLS only, also after a redirect: the manifest and the package come from the service.
net::HttpSettings http_settings(const UpdaterConfig& config, std::chrono::milliseconds timeout,
                                std::chrono::seconds stall_timeout) {
    return net::HttpSettings{.roots = config.roots,
                             .user_agent = std::string(kUpdaterUserAgent),
                             .timeout = timeout,
                             .max_redirects = kMaxRedirects,
                             .schemes = net::Schemes::HttpsOnly,
                             .connect_timeout = kConnectTimeout,
                             .stall_timeout = stall_timeout};
}

Error request_failed(const net::TransportError& failure) {
    // The transport's cause is kept, with the URL added as context.
    return Error(failure.cause).context("request to " + failure.url + " failed");
}

// The whole answer, or why it did not arrive whole.
Expected<net::HttpResponse> fetch(const net::HttpSettings& settings,
                                  const net::HttpRequest& request) {
    auto answer = net::perform(settings, request);
    if (!answer) {
        return request_failed(answer.error());
    }
    // A body that stopped partway counts as a failure, so a truncated manifest or package is never
    // used.
    if (answer->body_error) {
        return request_failed(*answer->body_error);
    }
    return std::move(answer).value();
}

std::span<const std::uint8_t> bytes_of(const std::string& body) {
    // A view over the body with no copy; it is valid while the response lives.
    return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
}

}  // namespace

std::string fill_endpoint(std::string_view url, std::string_view version, std::string_view target,
                          std::string_view arch) {
    std::string out(url);
    for (auto [name, value] : {std::pair{"current_version", version}, std::pair{"target", target},
                               std::pair{"arch", arch}}) {
        replace_all(out, "{{" + std::string(name) + "}}", value);
        replace_all(out, "%7B%7B" + std::string(name) + "%7D%7D", value);
    }
    return out;
}

UpdaterConfig product_updater_config(std::string_view origin,
                                     std::shared_ptr<const net::RootStore> roots,
                                     std::vector<std::string> arguments) {
    UpdaterConfig config;
    // Assigns only the UpdateSource part of the config: its endpoints and its key.
    static_cast<UpdateSource&>(config) = product_update_source(origin);
    config.current_version = kVersion;
    config.roots = std::move(roots);
    // Without it the updater refuses to start ("the running executable is unknown").
    if (auto executable = current_executable()) {
        config.executable = std::move(*executable);
    } else {
        // The error is logged and the executable stays empty, so Updater::create returns
        // InvalidConfig.
        log::error(kUpdaterTarget, "{}", executable.error().display());
    }
    config.arguments = std::move(arguments);
    return config;
}

Expected<Updater> Updater::create(UpdaterConfig config) {
    // The checks run in order, and the first failure is the result.
    if (config.endpoints.empty()) {
        return updater_error(UpdaterErrorKind::EmptyEndpoints, "no update endpoint is configured");
    }
    auto current = parse_version(config.current_version);
    if (!current) {
        return updater_error(UpdaterErrorKind::InvalidConfig,
                             std::move(current).error().context("the running version"));
    }
    if (!config.roots) {
        return updater_error(UpdaterErrorKind::InvalidConfig, "no root certificates");
    }
    if (config.executable.empty()) {
        return updater_error(UpdaterErrorKind::InvalidConfig, "the running executable is unknown");
    }
    return Updater(std::move(config), std::move(*current));
}

// Tries the endpoints in order. The first valid manifest wins, and failed endpoints are logged and
// skipped.
Expected<std::optional<Update>> Updater::check() const {
    std::optional<Error> last_error;
    std::optional<Manifest> manifest;
    const net::HttpSettings settings =
        http_settings(m_config, kCheckTimeout, std::chrono::seconds(0));
    for (const auto& endpoint : m_config.endpoints) {
        const net::HttpRequest request{.url = fill_endpoint(endpoint, m_config.current_version,
                                                            m_config.target, m_config.arch),
                                       .headers = {{"Accept", "application/json"}},
                                       .max_body_bytes = m_config.max_manifest_bytes};
        auto answer = fetch(settings, request);
        if (!answer) {
            log::error(kUpdaterTarget, "failed to check for updates: {}",
                       log::excerpt(answer.error().display()));
            last_error = updater_error(UpdaterErrorKind::Request, std::move(answer).error());
            continue;
        }
        // 204 means no update, and it ends the check at once without trying later endpoints.
        if (answer->status == 204) {
            return std::optional<Update>();
        }
        // A status outside 2xx is skipped without setting last_error. If every endpoint answers
        // this way, the result is ReleaseNotFound.
        if (answer->status < 200 || answer->status > 299) {
            log::error(kUpdaterTarget,
                       "update endpoint did not respond with a successful status code");
            continue;
        }
        auto parsed = parse_manifest(answer->body);
        if (!parsed) {
            log::error(kUpdaterTarget, "failed to deserialize update response: {}",
                       log::excerpt(parsed.error().display()));
            last_error = updater_error(UpdaterErrorKind::Deserialize, std::move(parsed).error());
            continue;
        }
        manifest = std::move(*parsed);
        break;
    }
    if (!manifest) {
        if (last_error) {
            // The error of the last endpoint that failed with a request or deserialize error.
            return std::move(*last_error);
        }
        return updater_error(UpdaterErrorKind::ReleaseNotFound,
                             "no update endpoint gave a valid manifest");
    }
    // An equal version, or an older one, counts as no update.
    if (manifest->version <= m_current) {
        return std::optional<Update>();
    }
    const Package* package = package_for_target(*manifest, m_config.target_key());
    if (!package) {
        // The target key itself is the error text.
        return updater_error(UpdaterErrorKind::TargetNotFound, m_config.target_key());
    }
    return std::optional<Update>(
        Update{std::move(manifest->version), manifest->pub_date, manifest->notes, *package});
}

Expected<home::Installed> Updater::download_and_install(
    const Update& update,
    const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_piece,
    const std::function<void()>& on_finished) const {
    // Refused before downloading, to save the download; install_release checks again.
    TRY(refuse_repeated(m_config, update.version, m_current));
    // No content coding: the pieces counted are the bytes that Content-Length counts.
    const net::HttpRequest request{.url = update.package.url,
                                   .headers = {{"Accept", "application/octet-stream"}},
                                   .accept_encoding = net::AcceptEncoding::Identity,
                                   .max_body_bytes = m_config.max_package_bytes,
                                   .on_body_piece = [&](const net::BodyPiece& piece) {
                                       // Only pieces of a 2xx answer are reported, so an error
                                       // page is not counted as package progress.
                                       if (on_piece && piece.status >= 200 && piece.status <= 299) {
                                           on_piece(piece.data.size(), piece.content_length);
                                       }
                                   }};
    auto answer =
        fetch(http_settings(m_config, std::chrono::milliseconds(0), kStallTimeout), request);
    if (!answer) {
        return updater_error(UpdaterErrorKind::Download, std::move(answer).error());
    }
    if (answer->status < 200 || answer->status > 299) {
        return updater_error(
            UpdaterErrorKind::Download,
            "the package address answered with status " + std::to_string(answer->status));
    }
    // Called after a complete 2xx download, before verification.
    if (on_finished) {
        on_finished();
    }
    // The body stays alive in `answer` until install_release returns.
    return install_release(m_config, update.version, m_current, update.package,
                           bytes_of(answer->body));
}

Expected<void> Updater::restart() const {
    // On POSIX this returns only when the exec failed, or when a test double stood in for it.
    if (auto started = home::restart(m_config); !started) {
        return updater_error(UpdaterErrorKind::Restart, std::move(started).error());
    }
    return {};
}

}  // namespace tarvio::update
