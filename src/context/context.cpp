/*
 * Fills the AppContext from compile-time constants and generated tables. The only step that can
 * fail is parsing kVersion, whose error is returned with the context "version".
 */
#include "context/context.h"

#include "common/build_settings.h"
#include "context/generated_assets.h"

namespace tarvio::context {

Expected<AppContext> generate_context() {
    AppContext ctx;
    ctx.product_name = kProductName;
    ctx.version = kVersion;
    ctx.identifier = kIdentifier;
    ctx.local_origin = std::string(kLocalOrigin);

    ctx.window.label = std::string(kMainWindowLabel);
    ctx.window.title = kProductName;
    ctx.window.url = std::string(kLocalOrigin) + "/index.html";
    // The minimum size equals the starting size, so the window can grow but never shrink below 800
    // by 600.
    ctx.window.width = 800;
    ctx.window.height = 600;
    ctx.window.min_width = 800;
    ctx.window.min_height = 600;
    ctx.window.devtools = false;

    ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                        "icons/icon.icns", "icons/icon.ico"};

    ctx.updater = update::product_update_source(build::cloud_origin());

    ctx.package.name = kProductName;
    ctx.package.version = TRY(with_context(parse_version(kVersion), "version"));
    ctx.package.authors = "tarvio tech";
    ctx.package.description = kProductName;
    ctx.package.package_name = "tarvio-print";

    ctx.assets = asset_table();
    ctx.default_icon = Icon{32, 32, generated::default_icon_rgba()};
    ctx.acl = granted_commands();
    return ctx;
}

}  // namespace tarvio::context
