/*
 * Ties the updater's error kinds to error codes and printable names, and checks a downloaded
 * release before this platform installs it. Each UpdaterErrorKind travels as the numeric code of
 * an Error; debug_form turns that code back into a name. install_release verifies the minisign
 * signature and the signed trusted comment, then refuses a repeated version, and only then calls
 * home::install.
 */
#include "update/release.h"

#include "update/minisign.h"
#include "update/package.h"

namespace tarvio::update {
namespace {

// For these kinds the text adds nothing, so debug_form prints only the name.
bool has_details(UpdaterErrorKind kind) {
    return kind != UpdaterErrorKind::EmptyEndpoints && kind != UpdaterErrorKind::ReleaseNotFound;
}

const char* kind_name(UpdaterErrorKind kind) {
    switch (kind) {
        case UpdaterErrorKind::EmptyEndpoints:
            return "EmptyEndpoints";
        case UpdaterErrorKind::InvalidConfig:
            return "InvalidConfig";
        case UpdaterErrorKind::Request:
            return "Request";
        case UpdaterErrorKind::Deserialize:
            return "Deserialize";
        case UpdaterErrorKind::ReleaseNotFound:
            return "ReleaseNotFound";
        case UpdaterErrorKind::TargetNotFound:
            return "TargetNotFound";
        case UpdaterErrorKind::Download:
            return "Download";
        case UpdaterErrorKind::Signature:
            return "Signature";
        case UpdaterErrorKind::Install:
            return "Install";
        case UpdaterErrorKind::Restart:
            return "Restart";
        case UpdaterErrorKind::AlreadyInstalled:
            return "AlreadyInstalled";
    }
    // A code that is not a kind gives null, and debug_form then prints it as Other.
    return nullptr;
}

}  // namespace

Error updater_error(UpdaterErrorKind kind, std::string text) {
    return Error(std::move(text), static_cast<int>(kind));
}

Error updater_error(UpdaterErrorKind kind, Error cause) {
    // Keep the chain, mark its kind.
    Error marked(cause.chain().back(), static_cast<int>(kind));
    // The rest of the texts are added again as context, from the second-last one to the first, so
    // the message reads as before.
    for (auto it = cause.chain().rbegin() + 1; it != cause.chain().rend(); ++it) {
        marked.context(*it);
    }
    return marked;
}

std::string debug_form(const Error& error) {
    const char* name =
        error.code() ? kind_name(static_cast<UpdaterErrorKind>(*error.code())) : nullptr;
    if (!name) {
        return "Other(" + error.display() + ")";
    }
    if (!has_details(static_cast<UpdaterErrorKind>(*error.code()))) {
        return name;
    }
    // Example: a Signature error gives "Signature(text)", while EmptyEndpoints gives only
    // "EmptyEndpoints".
    return std::string(name) + "(" + error.display() + ")";
}

std::string signed_release_comment(const Version& version, std::string_view target_key) {
    // Product name, version and target key, each separated by one space; it must equal the signed
    // comment exactly.
    std::string comment(kSignedProductName);
    comment += ' ';
    comment += version.to_string();
    comment += ' ';
    comment += target_key;
    return comment;
}

Expected<void> refuse_repeated(const UpdaterConfig& config, const Version& version,
                               const Version& running) {
    // With no record there is nothing to refuse. A record that does not parse does not refuse
    // anything either.
    if (const auto last = home::last_installed_version(config); last) {
        // Only the version being installed is compared; the running version appears only in the
        // message.
        if (const auto parsed = parse_version(*last); parsed && *parsed == version) {
            return updater_error(UpdaterErrorKind::AlreadyInstalled,
                                 version.to_string() + " was installed before, but " +
                                     running.to_string() +
                                     " runs: it is not installed twice in a row");
        }
    }
    return {};
}

Expected<home::Installed> install_release(const UpdaterConfig& config, const Version& version,
                                          const Version& running, const Package& from,
                                          std::span<const std::uint8_t> package) {
    // On success the verification yields the signed trusted comment, which is compared next.
    auto comment = verify_minisign(config.pubkey, from.signature, package);
    if (!comment) {
        return updater_error(UpdaterErrorKind::Signature, std::move(comment).error());
    }
    // The comment is signed too: it binds the package to one version and target.
    // The text itself is not repeated here; `minisign -V` shows it.
    if (const std::string expected = signed_release_comment(version, config.target_key());
        *comment != expected) {
        return updater_error(UpdaterErrorKind::Signature,
                             "the signed trusted comment is not \"" + expected + "\"");
    }
    // Runs after the signature checks and before anything is written.
    TRY(refuse_repeated(config, version, running));
    // The package name comes from the URL; the POSIX install ignores it.
    auto installed = home::install(config, version, package_name(from.url), package);
    if (!installed) {
        return updater_error(UpdaterErrorKind::Install, std::move(installed).error());
    }
    return *installed;
}

}  // namespace tarvio::update
