// Data that the build generates from the page's build output and the icon files
// (see asset_gen.cpp); asset_table() in assets.h is generated along with it.
#pragma once

#include <cstdint>
#include <span>

namespace tarvio::context::generated {

// 32 x 32 RGBA, the same picture as icons/32x32.png.
std::span<const std::uint8_t> default_icon_rgba();

}  // namespace tarvio::context::generated
