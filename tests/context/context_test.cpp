/*
 * Checks the values that generate_context returns: the program's identity and package fields, the
 * main window's settings and start address, the updater endpoint and key length, and the default
 * icon. Each test calls generate_context afresh and stops if it fails.
 */
#include "context/context.h"

#include <gtest/gtest.h>

#include "common/identity.h"

namespace tarvio::context {
namespace {

TEST(Context, IdentityWindowAndPackage) {
    auto ctx = generate_context();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->identifier, "com.tarvio.cloud.print");
    EXPECT_EQ(ctx->product_name, "Tarvio Printer");
    EXPECT_EQ(ctx->version, kVersion);
    EXPECT_EQ(ctx->package.version.to_string(), kVersion);
    EXPECT_EQ(ctx->package.package_name, "tarvio-print");
    EXPECT_EQ(ctx->package.authors, "tarvio tech");
    EXPECT_EQ(ctx->window.label, "main");
    EXPECT_EQ(ctx->window.title, "Tarvio Printer");
    EXPECT_EQ(ctx->window.width, 800);
    EXPECT_EQ(ctx->window.height, 600);
    EXPECT_EQ(ctx->window.min_width, 800);
    EXPECT_EQ(ctx->window.min_height, 600);
    EXPECT_FALSE(ctx->window.devtools);
    EXPECT_TRUE(ctx->window.resizable);
    EXPECT_TRUE(ctx->window.maximizable);
    EXPECT_EQ(ctx->window.url, "tarvio://localhost/index.html");
    // Matches the 101 grants counted in the access-list tests.
    EXPECT_EQ(ctx->acl.size(), 101u);
}

TEST(Context, UpdaterSettings) {
    auto ctx = generate_context();
    ASSERT_TRUE(ctx);
    ASSERT_EQ(ctx->updater.endpoints.size(), 1u);
    EXPECT_TRUE(ctx->updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(ctx->updater.endpoints[0].ends_with("/tarvio-download/latest.json"));
    EXPECT_EQ(ctx->updater.pubkey.size(), 152u);
}

TEST(Context, DefaultIconIs32By32Rgba) {
    auto ctx = generate_context();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->default_icon.width, 32);
    EXPECT_EQ(ctx->default_icon.height, 32);
    // 32 × 32 pixels at four bytes each gives 4096.
    ASSERT_EQ(ctx->default_icon.rgba.size(), 4096u);
    // Corners of a rounded square are transparent, its middle opaque.
    EXPECT_EQ(ctx->default_icon.rgba[3], 0);
    // (16 * 32 + 4) * 4 + 3 = 2067 is the alpha byte of the pixel in row 16, column 4, at four
    // bytes per pixel; byte 3 above is the alpha of the first pixel, a corner.
    EXPECT_EQ(ctx->default_icon.rgba[(16 * 32 + 4) * 4 + 3], 255);
}

}  // namespace
}  // namespace tarvio::context
