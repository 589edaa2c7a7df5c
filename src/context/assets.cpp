/*
 * Serves the compiled-in page files: it maps a request path to a table entry, picks a content type
 * by extension and unpacks the stored brotli bytes. lookup_asset percent-decodes the path, tries a
 * fixed order of keys and falls back to "/index.html". decompress_asset then expands the chosen
 * entry into a buffer of its recorded size.
 */
#include "context/assets.h"

#include <brotli/decode.h>

#include <array>
#include "common/utf8.h"

namespace tarvio::context {
namespace {

// Either letter case is accepted; -1 marks a character that is not a hex digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// Suffix match, first hit in table order, case-sensitive: "a.min.js" gives text/javascript, while
// "logo.PNG" falls through to application/octet-stream.
std::string_view content_type_for(std::string_view path) {
    struct Kind {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array<Kind, 12> kKinds = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".txt", "text/plain"},
        {".woff2", "font/woff2"},
        {".webp", "image/webp"},
        {".jpg", "image/jpeg"},
    }};
    for (const auto& kind : kKinds) {
        if (path.ends_with(kind.extension)) {
            return kind.type;
        }
    }
    return "application/octet-stream";
}

std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" needs two more characters after it, and both must be hex. "%41" becomes "A";
        // "%zz", or "%4" at the end of the text, stays literal.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    // Decoding can produce any byte, so sequences that are not valid UTF-8 are replaced only after
    // all escapes are resolved.
    return utf8::lossy(bytes);
}

const AssetEntry* lookup_asset(std::span<const AssetEntry> table, std::string_view path) {
    // "/docs/" becomes "/docs", and "/" becomes "", which is then read as "index.html".
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    std::string decoded = percent_decode_lossy(path);
    if (decoded.empty()) {
        decoded = "index.html";
    }
    const std::string key = decoded.starts_with('/') ? decoded : "/" + decoded;
    const auto find = [&](std::string_view k) -> const AssetEntry* {
        for (const auto& asset : table) {
            if (asset.key == k) {
                return &asset;
            }
        }
        return nullptr;
    };
    // For "/about" the order is "/about", "/about.html", "/about/index.html", then "/index.html".
    for (const std::string& candidate :
         {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (const AssetEntry* asset = find(candidate)) {
            return asset;
        }
    }
    return nullptr;
}

Expected<std::string> decompress_asset(const AssetEntry& asset) {
    // The buffer is exactly plain_size. Output that needs more room makes the decoder fail, and a
    // shorter result is caught by the size check below.
    std::string out(asset.plain_size, '\0');
    std::size_t size = out.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &size,
                                reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) {
        return Error("stored bytes do not decompress to the recorded size")
            .context("asset " + std::string(asset.key));
    }
    return out;
}

}  // namespace tarvio::context
