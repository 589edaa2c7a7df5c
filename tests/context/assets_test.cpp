/*
 * Tests asset lookup and decompression against a small table built at test time and against the
 * compiled-in table. Table compresses each text with Brotli and keeps AssetEntry records that
 * point into its own storage. A lookup over entries() resolves a request path to an entry, and
 * decompress_asset turns that entry's bytes back into the text. The path cases show how a request
 * is normalized and where it falls back, and the percent cases test the decoder on its own.
 */
#include "context/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace tarvio::context {
namespace {

// A table like the generated one, built from plain texts.
class Table {
public:
    // Compresses plain into a new buffer and records an entry whose key and byte span refer into
    // m_keys and m_bytes, with a content type derived from the key.
    void add(std::string key, const std::string& plain) {
        std::string& stored =
            m_bytes.emplace_back(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
        // Passed in as the buffer's capacity, the largest output Brotli may need, and set by the
        // encoder to the bytes actually written; the resize then trims the buffer to that length.
        std::size_t size = stored.size();
        EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                          plain.size(),
                                          reinterpret_cast<const std::uint8_t*>(plain.data()),
                                          &size, reinterpret_cast<std::uint8_t*>(stored.data())));
        stored.resize(size);
        const std::string& k = m_keys.emplace_back(std::move(key));
        m_entries.push_back(
            AssetEntry{k,
                       {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()},
                       plain.size(),
                       content_type_for(k)});
    }
    std::span<const AssetEntry> entries() const { return m_entries; }

private:
    // Deques because emplace_back keeps their earlier elements in place, so the keys and spans
    // held by earlier entries stay valid as more are added.
    std::deque<std::string> m_bytes;
    std::deque<std::string> m_keys;
    std::vector<AssetEntry> m_entries;
};

Table page() {
    Table t;
    t.add("/index.html", "<!doctype html>document");
    t.add("/assets/index-UwmFUEzn.js", "export {}");
    t.add("/assets/index-BvMn-SBM.css", "body{}");
    t.add("/tarvio-logo-2x.png", std::string("\x89PNG\r\n\x1a\n", 8));
    t.add("/docs.html", "docs");
    t.add("/guide/index.html", "guide");
    t.add("/caf\xC3\xA9.txt", "unicode name");
    return t;
}

TEST(AssetLookup, Paths) {
    const Table t = page();
    // Every path finds an entry, and one that matches nothing falls back to /index.html. Requests
    // are percent-decoded and a trailing slash is dropped. A bare name tries name.html, then
    // name/index.html. The decoded parent step in "/%2e%2e/index.html" still ends at /index.html.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},
        {"/%69ndex.html", "/index.html"},
        {"/pair", "/index.html"},
        {"/assets/missing.js", "/index.html"},
        {"/assets/index-UwmFUEzn.js", "/assets/index-UwmFUEzn.js"},
        {"/assets/index-UwmFUEzn.js/", "/assets/index-UwmFUEzn.js"},
        {"/docs", "/docs.html"},
        {"/docs/", "/docs.html"},
        {"/guide", "/guide/index.html"},
        {"/guide/", "/guide/index.html"},
        {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},
        {"/caf%E9.txt", "/index.html"},  // not UTF-8: U+FFFD names no file
        {"/%2e%2e/index.html", "/index.html"},
        {"/tarvio-logo-2x.png", "/tarvio-logo-2x.png"},
        {"/tarvio-logo-2x.PNG", "/index.html"},  // keys are compared exactly
    };
    for (const auto& [path, key] : cases) {
        const AssetEntry* asset = lookup_asset(t.entries(), path);
        ASSERT_NE(asset, nullptr) << path;
        EXPECT_EQ(asset->key, key) << path;
    }
}

// Malformed escapes (a lone %, one hex digit, non-hex digits) are kept as written. Decoded bytes
// that are not valid UTF-8 become U+FFFD, one per byte in the last case, so three in all.
TEST(AssetLookup, PercentDecoding) {
    EXPECT_EQ(percent_decode_lossy("/%69ndex"), "/index");
    EXPECT_EQ(percent_decode_lossy("%"), "%");
    EXPECT_EQ(percent_decode_lossy("%4"), "%4");
    EXPECT_EQ(percent_decode_lossy("%zz"), "%zz");
    EXPECT_EQ(percent_decode_lossy("%ff"), "\xEF\xBF\xBD");
    EXPECT_EQ(percent_decode_lossy("%C3%A9"), "\xC3\xA9");
    EXPECT_EQ(percent_decode_lossy("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(AssetLookup, DecompressesToThePlainBytesWithTheContentTypeOfTheKind) {
    const Table t = page();
    const AssetEntry* js = lookup_asset(t.entries(), "/assets/index-UwmFUEzn.js");
    auto plain = decompress_asset(*js);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "export {}");
    EXPECT_EQ(js->content_type, "text/javascript");
    EXPECT_EQ(lookup_asset(t.entries(), "/")->content_type, "text/html");
    EXPECT_EQ(lookup_asset(t.entries(), "/assets/index-BvMn-SBM.css")->content_type, "text/css");
    EXPECT_EQ(lookup_asset(t.entries(), "/tarvio-logo-2x.png")->content_type, "image/png");
}

TEST(AssetLookup, CorruptStoredBytesAreAnErrorNotACrash) {
    const std::uint8_t junk[] = {1, 2, 3, 4};
    // Claims 10 plain bytes over four bytes that are not a Brotli stream; the failure comes back
    // as an error whose outermost context names the key.
    const AssetEntry bad{"/index.html", junk, 10, "text/html"};
    auto plain = decompress_asset(bad);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().outermost(), "asset /index.html");
}

TEST(AssetTable, TheCompiledInTableServesItsDocument) {
    const AssetEntry* index = lookup_asset(asset_table(), "/");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->key, "/index.html");
    // Every built-in entry must decompress to exactly its recorded plain_size.
    for (const auto& asset : asset_table()) {
        auto plain = decompress_asset(asset);
        ASSERT_TRUE(plain) << asset.key;
        EXPECT_EQ(plain->size(), asset.plain_size);
        if (asset.key.ends_with(".js")) {
            EXPECT_EQ(asset.content_type, "text/javascript");
        }
    }
    EXPECT_NE(decompress_asset(*index)->find("<html"), std::string::npos);
}

}  // namespace
}  // namespace tarvio::context
