// Zip archives for tests: members stored or deflated, written as any archiver
// writes them (local headers, central directory, end record).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvio::update::test {

struct ZipMember {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool deflate = true;
};

std::vector<std::uint8_t> zip_archive(const std::vector<ZipMember>& members);

}  // namespace tarvio::update::test
