// Helpers shared by the printing tests.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvio::printing::test_bytes {

using Bytes = std::vector<std::uint8_t>;

// Encodes with standard padded base64. The libsodium length includes a terminating NUL, which is
// dropped: 5 raw bytes need 9, leaving 8 characters.
inline std::string base64(std::string_view raw) {
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                      raw.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

inline Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Joins byte runs in order into one buffer.
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline const Bytes kInit = {0x1B, 0x40};
inline const Bytes kLF = {0x0A};
inline const Bytes kFeedCut = {0x1B, 0x64, 0x06, 0x1D, 0x56, 0x00};

}  // namespace tarvio::printing::test_bytes
