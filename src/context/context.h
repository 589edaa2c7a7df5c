// The compiled-in application context: identity, the one window, the updater's
// settings, the package information, the page's assets, the default window icon
// and the window's permission data. Built once at start-up by generate_context and
// read-only afterwards, so any thread may read it without a lock.
//
//   auto ctx = generate_context();
//   if (!ctx) { ... }            // cannot fail with the compiled-in values
//   ctx->window.min_width;       // 800
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/identity.h"
#include "common/semver.h"
#include "context/acl.h"
#include "context/assets.h"
#include "update/update_source.h"

namespace tarvio::context {

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;  // the document, served from the page's own origin
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool visible = true;
    bool focus = true;
    bool decorations = true;
    bool devtools = false;
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Icon {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowConfig window;
    std::vector<std::string> bundle_icons;
    update::UpdateSource updater;
    PackageInfo package;
    std::span<const AssetEntry> assets;
    Icon default_icon;
    std::span<const AclEntry> acl;
    std::string local_origin;
};

Expected<AppContext> generate_context();

}  // namespace tarvio::context
