#include "context/context.h"

#include <charconv>

#include "context/generated_assets.h"

namespace tarvio::context {
namespace {

Expected<unsigned> parse_number(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        (text.size() > 1 && text[0] == '0')) {
        return Error("invalid version number \"" + std::string(text) + "\"");
    }
    return value;
}

}  // namespace

Expected<SemanticVersion> parse_version(std::string_view text) {
    SemanticVersion v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dot = i < 2 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) {
            return Error("expected three numbers joined by \".\"")
                .context("version " + std::string(text));
        }
        *parts[i] = TRY(with_context(parse_number(text.substr(0, dot)), "version"));
        text.remove_prefix(dot == text.size() ? dot : dot + 1);
    }
    return v;
}

Expected<AppContext> generate_context() {
    AppContext ctx;
    ctx.product_name = kProductName;
    ctx.version = kVersion;
    ctx.identifier = kIdentifier;
    ctx.local_origin = std::string(kLocalOrigin);

    ctx.window.label = std::string(kMainWindowLabel);
    ctx.window.title = kProductName;
    ctx.window.url = std::string(kLocalOrigin) + "/index.html";
    ctx.window.width = 800;
    ctx.window.height = 600;
    ctx.window.min_width = 800;
    ctx.window.min_height = 600;
    ctx.window.devtools = false;

    ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                        "icons/icon.icns", "icons/icon.ico"};

    ctx.updater.endpoints = {std::string(TARVIO_CLOUD_ORIGIN_VALUE) +
                             "/tarvio-download/latest.json"};
    ctx.updater.pubkey = TARVIO_UPDATER_PUBKEY_VALUE;

    ctx.package.name = kProductName;
    ctx.package.version = TRY(parse_version(kVersion));
    ctx.package.authors = "tarvio tech";
    ctx.package.description = kProductName;
    ctx.package.package_name = "tarvio-print";

    ctx.assets = asset_table();
    ctx.default_icon = Icon{32, 32, generated::default_icon_rgba()};
    ctx.acl = granted_commands();
    return ctx;
}

}  // namespace tarvio::context
