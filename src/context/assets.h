// The page's files, compiled in. Each asset is stored brotli-compressed and is
// decompressed only when the shell serves it. Lookup follows the page's routing:
// every path is answered, and a path that names no file gets the document.
//
//   const AssetEntry& a = lookup_asset(asset_table(), "/%69ndex.html");  // -> "/index.html"
//   auto bytes = decompress_asset(a);                                     // plain bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvio::context {

struct AssetEntry {
    std::string_view key;                  // absolute path with "/" separators, compared exactly
    std::span<const std::uint8_t> stored;  // brotli (RFC 7932)
    std::size_t plain_size;
    std::string_view content_type;
};

// The table generated from the page's build output; always holds "/index.html".
std::span<const AssetEntry> asset_table();

// The content type a file is served with, by its extension. Scripts must be served
// as text/javascript: WebKit runs no ES module of any other type.
std::string_view content_type_for(std::string_view path);

// Percent-decodes `text`; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The asset that serves a request path: one trailing "/" removed, percent-decoded,
// "" read as "index.html", then key, key + ".html", key + "/index.html" and
// "/index.html" in turn. Returns nullptr only for a table without "/index.html".
const AssetEntry* lookup_asset(std::span<const AssetEntry> table, std::string_view path);

Expected<std::string> decompress_asset(const AssetEntry& asset);

}  // namespace tarvio::context
