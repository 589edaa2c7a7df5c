/*
 * Decides whether a Windows update package really is an installer: its file name picks the kind
 * and its leading bytes confirm it. windows_installer takes the base name. An .exe or .msi is
 * checked in place and returned as a view of the package. For a .zip, the central directory is
 * read and the first member named .exe or .msi is extracted, checked for size and checksum, and
 * checked the same way. package_name turns a download address into the name this starts from.
 */
#include "update/package.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <optional>

namespace tarvio::update {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Image file header machines that run on an x86-64 Windows: NSIS and most
// installer builders make 32-bit programs.
constexpr std::uint16_t kMachineI386 = 0x014c;
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kExecutableImage = 0x0002;
constexpr std::uint16_t kDll = 0x2000;
constexpr std::size_t kCoffHeaderSize = 20;

constexpr std::array<std::uint8_t, 8> kCompoundFileMagic = {0xD0, 0xCF, 0x11, 0xE0,
                                                            0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kCompoundHeaderSize = 512;

constexpr std::uint32_t kZipLocalHeader = 0x04034b50;
constexpr std::uint32_t kZipCentralHeader = 0x02014b50;
constexpr std::uint32_t kZipEnd = 0x06054b50;
constexpr std::size_t kZipEndSize = 22;
constexpr std::size_t kZipCentralSize = 46;
constexpr std::size_t kZipLocalSize = 30;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kEncrypted = 0x0001;

// Little-endian read with no bounds check: each caller first makes sure the bytes exist, as u32
// below also requires.
std::uint16_t u16(Bytes b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32(Bytes b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The length test demands at least one character before the extension, so a bare ".exe" has no
// kind. Matching ignores case, so "Setup.EXE" is an Executable.
std::optional<InstallerKind> kind_by_name(std::string_view name) {
    const std::string low = lower(name);
    if (low.size() > 4 && low.ends_with(".exe")) {
        return InstallerKind::Executable;
    }
    if (low.size() > 4 && low.ends_with(".msi")) {
        return InstallerKind::WindowsInstaller;
    }
    return std::nullopt;
}

// Follows the offset stored at 0x3C to the PE signature, then reads the machine and
// characteristics words from the header after it. Both x86 machines pass, and the flags must mark
// an executable image that is not a DLL.
Expected<void> check_program(Bytes file) {
    const auto fail = [](const char* why) {
        return Error(why).context("the package is not a Windows program");
    };
    if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') {
        return fail("it does not begin with \"MZ\"");
    }
    const std::size_t pe = u32(file, 0x3C);
    // pe must lie past the 64 bytes already checked and leave room for the 4-byte signature plus
    // the 20-byte header. The subtraction runs only after pe <= size is known, so it cannot wrap.
    if (pe < 0x40 || pe > file.size() || file.size() - pe < 4 + kCoffHeaderSize ||
        std::memcmp(file.data() + pe, "PE\0\0", 4) != 0) {
        return fail("it has no PE header");
    }
    const std::size_t coff = pe + 4;
    const std::uint16_t machine = u16(file, coff);
    if (machine != kMachineI386 && machine != kMachineAmd64) {
        return fail("it is built for another processor");
    }
    const std::uint16_t characteristics = u16(file, coff + 18);
    if ((characteristics & kExecutableImage) == 0 || (characteristics & kDll) != 0) {
        return fail("it is not a program to start");
    }
    return {};
}

// Only the magic and the minimum header length are checked; the rest of the compound file is not
// parsed.
Expected<void> check_windows_installer(Bytes file) {
    if (file.size() < kCompoundHeaderSize ||
        !std::equal(kCompoundFileMagic.begin(), kCompoundFileMagic.end(), file.begin())) {
        return Error("it is not a compound file")
            .context("the package is not a Windows Installer package");
    }
    return {};
}

Expected<void> check_kind(InstallerKind kind, Bytes file) {
    return kind == InstallerKind::Executable ? check_program(file) : check_windows_installer(file);
}

// The file name of a member's path ("setup/x.exe" -> "x.exe"): only that is kept.
std::string base_name(std::string_view path) {
    // Both slash kinds count as separators, so "setup\x.msi" also gives "x.msi".
    const auto slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// One central-directory entry. extract checks the local data against its sizes and checksum, and
// local_offset locates the member's local header.
struct Member {
    std::string name;
    std::uint16_t flags;
    std::uint16_t method;
    std::uint32_t crc;
    std::uint32_t packed_size;
    std::uint32_t size;
    std::uint32_t local_offset;
};

Error zip_error(const std::string& why) {
    return Error(why).context("the package is not a zip archive that can be read");
}

// The end-of-central-directory record, searched from the end past a comment of up
// to 65535 bytes.
Expected<std::size_t> find_end(Bytes zip) {
    if (zip.size() < kZipEndSize) {
        return zip_error("it is too short");
    }
    // The record is 22 bytes plus a comment of at most 65535, so it cannot start before lowest. On
    // a 100-byte file lowest is 0.
    const std::size_t lowest =
        zip.size() > kZipEndSize + 0xFFFF ? zip.size() - kZipEndSize - 0xFFFF : 0;
    // The backward search makes the last matching record win. A candidate must also end exactly at
    // the file's end once its stated comment length is added, which rejects stray signature bytes
    // inside a comment.
    for (std::size_t at = zip.size() - kZipEndSize + 1; at-- > lowest;) {
        if (u32(zip, at) == kZipEnd && at + kZipEndSize + u16(zip, at + 20) == zip.size()) {
            return at;
        }
    }
    return zip_error("it has no end of central directory");
}

Expected<std::vector<Member>> read_directory(Bytes zip) {
    const std::size_t end = TRY(find_end(zip));
    const std::size_t count = u16(zip, end + 10);
    const std::size_t size = u32(zip, end + 12);
    const std::size_t offset = u32(zip, end + 16);
    // Disk numbers must be zero and the entries on this disk must equal count, which holds only
    // for a single-file archive.
    if (u16(zip, end + 4) != 0 || u16(zip, end + 6) != 0 || u16(zip, end + 8) != count) {
        return zip_error("it spans several disks");
    }
    // Written as a subtraction, so a large offset plus size cannot overflow.
    if (offset > end || size > end - offset) {
        return zip_error("its central directory lies outside it");
    }
    std::vector<Member> members;
    std::size_t at = offset;
    for (std::size_t i = 0; i < count; ++i) {
        // Each entry is read where the previous one ended and is bounded by the end record, not by
        // size; count alone decides how many entries are read.
        if (end - at < kZipCentralSize || u32(zip, at) != kZipCentralHeader) {
            return zip_error("its central directory is cut short");
        }
        const std::size_t name_length = u16(zip, at + 28);
        // The name, extra field and comment follow the fixed 46 bytes. rest sums three 16-bit
        // lengths, so it is at most 196605 and cannot overflow.
        const std::size_t rest = name_length + u16(zip, at + 30) + u16(zip, at + 32);
        if (end - at - kZipCentralSize < rest) {
            return zip_error("its central directory is cut short");
        }
        members.push_back(Member{
            .name = std::string(reinterpret_cast<const char*>(zip.data() + at + kZipCentralSize),
                                name_length),
            .flags = u16(zip, at + 8),
            .method = u16(zip, at + 10),
            .crc = u32(zip, at + 16),
            .packed_size = u32(zip, at + 20),
            .size = u32(zip, at + 24),
            .local_offset = u32(zip, at + 42)});
        at += kZipCentralSize + rest;
    }
    return members;
}

Expected<std::vector<std::uint8_t>> inflate_raw(Bytes packed, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    z_stream stream{};
    // Negative window bits select raw deflate without a zlib header, the form zip members use.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return zip_error("zlib could not be set up");
    }
    stream.next_in = const_cast<Bytef*>(packed.data());
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // One call with Z_FINISH into a buffer of exactly size bytes. Data that would unpack to more
    // leaves the stream unfinished, and less leaves total_out short, so either case fails.
    const int result = inflate(&stream, Z_FINISH);
    const bool whole = result == Z_STREAM_END && stream.total_out == size;
    inflateEnd(&stream);
    if (!whole) {
        return zip_error("a member does not unpack to its stated size");
    }
    return out;
}

Expected<std::vector<std::uint8_t>> extract(Bytes zip, const Member& member,
                                            std::size_t max_extracted) {
    // The cheap checks run first: flags, method, size limits and the local header are all checked
    // before any bytes are copied or unpacked.
    if (member.flags & kEncrypted) {
        return zip_error(member.name + " is encrypted");
    }
    if (member.method != kStored && member.method != kDeflated) {
        return zip_error(member.name + " is packed by a method other than deflate");
    }
    // Zip64 marks its sizes 0xFFFFFFFF; an installer that large is refused anyway.
    if (member.size > max_extracted || member.size > UINT_MAX / 2 ||
        member.packed_size == UINT32_MAX) {
        return zip_error(member.name + " is too large");
    }
    const std::size_t local = member.local_offset;
    if (local > zip.size() || zip.size() - local < kZipLocalSize ||
        u32(zip, local) != kZipLocalHeader) {
        return zip_error(member.name + " has no local header");
    }
    // The data begins after the local header's own name and extra lengths, which may differ from
    // the central entry's, so they are read here instead of taken from Member.
    const std::size_t data = local + kZipLocalSize + u16(zip, local + 26) + u16(zip, local + 28);
    if (data > zip.size() || zip.size() - data < member.packed_size) {
        return zip_error(member.name + " is cut short");
    }
    const Bytes packed = zip.subspan(data, member.packed_size);
    std::vector<std::uint8_t> bytes;
    if (member.method == kStored) {
        // A stored member is copied unchanged, so its packed and unpacked sizes must be equal.
        if (member.packed_size != member.size) {
            return zip_error(member.name + " is stored with two sizes");
        }
        bytes.assign(packed.begin(), packed.end());
    } else {
        bytes = TRY(inflate_raw(packed, member.size));
    }
    // The checksum is computed over the unpacked bytes, whichever method was used, and compared
    // with the central directory's value.
    const uLong crc = crc32_z(crc32_z(0, nullptr, 0), bytes.data(), bytes.size());
    if (crc != member.crc) {
        return zip_error(member.name + " does not match its checksum");
    }
    return bytes;
}

// Returns 0..15 for a hex digit of either case and -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

std::string package_name(std::string_view url) {
    // Query and fragment are cut first, so a slash inside them cannot be taken for the path. When
    // there is a scheme the host is dropped, and an address with no path after the host gives an
    // empty name.
    url = url.substr(0, url.find_first_of("?#"));
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
        const auto path = url.find('/');
        url = path == std::string_view::npos ? std::string_view() : url.substr(path);
    }
    // With no slash, npos + 1 wraps to 0 and the whole text becomes the segment.
    const std::string_view segment = url.substr(url.find_last_of('/') + 1);
    std::string name;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // Only a percent sign followed by two hex digits is decoded; "a%2" at the end and "%zz"
        // are kept literally. Example: "%20" gives 2 * 16 + 0 = 32, a space.
        if (segment[i] == '%' && i + 2 < segment.size() && hex_value(segment[i + 1]) >= 0 &&
            hex_value(segment[i + 2]) >= 0) {
            name += static_cast<char>(hex_value(segment[i + 1]) * 16 + hex_value(segment[i + 2]));
            i += 2;
        } else {
            name += segment[i];
        }
    }
    return name;
}

Expected<Installer> windows_installer(std::span<const std::uint8_t> package, std::string_view name,
                                      std::size_t max_extracted) {
    // Only the base name counts, so any directory part of name is dropped before the kind is
    // chosen.
    const std::string file = base_name(name);
    if (const auto kind = kind_by_name(file)) {
        TRY(check_kind(*kind, package));
        // whole views the caller's package, so the result must not outlive it. extracted stays
        // empty, which makes bytes() return whole.
        return Installer{.kind = *kind, .name = file, .whole = package, .extracted = {}};
    }
    // Any name other than .exe, .msi or .zip is refused without looking at its bytes.
    if (!lower(file).ends_with(".zip")) {
        return Error("its name \"" + file + "\" ends in none of .exe, .msi and .zip")
            .context("the package is not a Windows installer");
    }
    // Members are tried in directory order, and those without an installer extension are skipped.
    // The first one with such an extension is extracted, and either it or its error is returned,
    // so later members are never tried.
    for (const Member& member : TRY(read_directory(package))) {
        const std::string member_file = base_name(member.name);
        const auto kind = kind_by_name(member_file);
        if (!kind) {
            continue;
        }
        std::vector<std::uint8_t> bytes = TRY(extract(package, member, max_extracted));
        TRY(with_context(check_kind(*kind, bytes), member.name + " in the archive"));
        return Installer{
            .kind = *kind, .name = member_file, .whole = {}, .extracted = std::move(bytes)};
    }
    return Error("the archive holds no .exe or .msi file")
        .context("the package is not a Windows installer");
}

}  // namespace tarvio::update
