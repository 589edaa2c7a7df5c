/*
 * Builds a complete ZIP archive in memory from a list of members, each kept as is or compressed
 * with raw deflate through zlib. zip_archive walks the members once. It appends each local header
 * and its data to the output, and collects the matching central directory entry in a second
 * buffer. After the loop it appends that directory and closes the archive with the end record that
 * points back at it. put16 and put32 write every numeric field least significant byte first.
 */
#include "zip_writer.h"

#include <zlib.h>

#include <stdexcept>

namespace tarvio::update::test {
namespace {

// Only the low 16 bits are written, low byte first, so 0x1234 becomes 34 12 and anything above bit
// 15 is dropped.
void put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// 0x04034b50 comes out as 50 4b 03 04.
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

std::vector<std::uint8_t> raw_deflate(const std::vector<std::uint8_t>& bytes) {
    z_stream stream{};
    // Negative window bits give a raw deflate stream with no zlib header or checksum, which is the
    // form that ZIP method 8 holds.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound sizes the buffer for the worst case, so a single Z_FINISH call can write the
    // whole stream; total_out then trims the spare space.
    std::vector<std::uint8_t> out(deflateBound(&stream, bytes.size()));
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

std::vector<std::uint8_t> zip_archive(const std::vector<ZipMember>& members) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> directory;
    for (const auto& member : members) {
        const auto packed = member.deflate ? raw_deflate(member.bytes) : member.bytes;
        // The CRC covers the uncompressed bytes; crc32_z(0, nullptr, 0) yields zlib's starting
        // value.
        const auto crc = static_cast<std::uint32_t>(
            crc32_z(crc32_z(0, nullptr, 0), member.bytes.data(), member.bytes.size()));
        // Taken before the header is written so the directory entry can point at the header's
        // first byte.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint16_t method = member.deflate ? 8 : 0;
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0);
        put16(out, method);
        put32(out, 0);  // time and date
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(packed.size()));
        put32(out, static_cast<std::uint32_t>(member.bytes.size()));
        // Sizes and offsets must fit in 32 bits, and the member count and name length in 16 bits,
        // because the casts and put16 keep only the low bits.
        put16(out, static_cast<std::uint32_t>(member.name.size()));
        put16(out, 0);
        out.insert(out.end(), member.name.begin(), member.name.end());
        out.insert(out.end(), packed.begin(), packed.end());

        put32(directory, 0x02014b50);
        put16(directory, 20);
        put16(directory, 20);
        put16(directory, 0);
        put16(directory, method);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, static_cast<std::uint32_t>(packed.size()));
        put32(directory, static_cast<std::uint32_t>(member.bytes.size()));
        put16(directory, static_cast<std::uint32_t>(member.name.size()));
        put16(directory, 0);  // extra
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0);  // external attributes
        put32(directory, offset);
        directory.insert(directory.end(), member.name.begin(), member.name.end());
    }
    // With no members the output is just the 22-byte end record, with zero entries and directory
    // offset 0.
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), directory.begin(), directory.end());
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(members.size()));
    put16(out, static_cast<std::uint32_t>(members.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

}  // namespace tarvio::update::test
