/*
 * Tests how a downloaded Windows update package becomes an installer. windows_installer classifies
 * bytes by the name's extension (.exe, .msi or .zip, in any case), checks that the bytes are of
 * that kind, and for a zip takes out the first .exe or .msi member. package_name derives that name
 * from a download URL, and quote_windows_argument and windows_command_line build command lines.
 * installer_start turns an installer path and the program's arguments into the program and
 * parameters to launch. program() writes minimal PE headers and compound_file() a fixed eight-byte
 * signature, while test::zip_archive writes stored or compressed members.
 */
#include "update/package.h"

#include <gtest/gtest.h>

#include <cstring>

#include "update/installer_start.h"
#include "zip_writer.h"

namespace tarvio::update {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 1 MiB, well above every package built here, so no size refusal happens unless a case passes its
// own limit.
constexpr std::size_t kNoLimit = 1 << 20;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    // Little-endian, as the PE header fields are read.
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The headers of a Windows program as a linker writes them: an MS-DOS stub whose
// e_lfanew points at "PE\0\0" and the image file header after it.
Bytes program(std::uint16_t machine = 0x014c, std::uint16_t characteristics = 0x0102) {
    // e_lfanew at 0x3C is 0x80, so "PE\0\0" sits at 0x80, the machine field follows at 0x84 and
    // the characteristics field 18 bytes on at 0x96.
    Bytes b(512, 0);
    b[0] = 'M';
    b[1] = 'Z';
    b[0x3C] = 0x80;
    std::memcpy(b.data() + 0x80, "PE\0\0", 4);
    put16(b, 0x84, machine);
    put16(b, 0x84 + 18, characteristics);
    b[300] = 0x5A;  // something past the headers, to tell copies apart
    return b;
}

Bytes compound_file() {
    // 1536 bytes; the ShortCompoundFile case cuts it to 100 to show that the right signature with
    // too few bytes is still refused.
    Bytes b(1536, 0);
    const std::uint8_t magic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(b.data(), magic, sizeof magic);
    return b;
}

Bytes text(const std::string& s) {
    return {s.begin(), s.end()};
}

struct KindCase {
    const char* label;
    const char* name;
    Bytes package;
    std::optional<InstallerKind> kind;  // nullopt: refused
    const char* reason;                 // in the refusal
};

class InstallerKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(InstallerKindTest, TheNameSaysTheKindAndTheBytesMustBeOfIt) {
    const auto& c = GetParam();
    // A success must keep the given name and hand back the package bytes unchanged; the limit
    // plays no part here.
    auto installer = windows_installer(c.package, c.name, kNoLimit);
    if (!c.kind) {
        ASSERT_FALSE(installer);
        // Reasons are matched as substrings, so only the key phrase of each refusal is fixed.
        EXPECT_NE(installer.error().display().find(c.reason), std::string::npos)
            << installer.error().display();
        return;
    }
    ASSERT_TRUE(installer) << installer.error().display();
    EXPECT_EQ(installer->kind, *c.kind);
    EXPECT_EQ(installer->name, c.name);
    EXPECT_EQ(Bytes(installer->bytes().begin(), installer->bytes().end()), c.package);
}

Bytes with_pe_offset(std::uint8_t offset) {
    // At 0x90 the bytes are zero, so no "PE\0\0" signature is found there.
    Bytes b = program();
    b[0x3C] = offset;
    return b;
}

Bytes cut(Bytes b, std::size_t size) {
    b.resize(size);
    return b;
}

// The extension alone decides which check applies: .exe bytes must start with "MZ" and .msi bytes
// must be a compound file. cut(program(), 0x86) keeps the signature and the machine field but ends
// before the rest of the header. The label of each case becomes its test name through the last
// argument.
INSTANTIATE_TEST_SUITE_P(
    Packages, InstallerKindTest,
    ::testing::Values(
        KindCase{"Exe32", "setup.exe", program(), InstallerKind::Executable, ""},
        KindCase{"Exe64UpperCase", "Setup.EXE", program(0x8664), InstallerKind::Executable, ""},
        KindCase{"Msi", "tarvio.msi", compound_file(), InstallerKind::WindowsInstaller, ""},
        KindCase{"MsiNamedExe", "setup.exe", compound_file(), std::nullopt, "\"MZ\""},
        KindCase{"ExeNamedMsi", "setup.msi", program(), std::nullopt, "not a compound file"},
        KindCase{"TextNamedExe", "setup.exe", text("#!/bin/sh\necho hi\n"), std::nullopt, "\"MZ\""},
        KindCase{"NoPeHeader", "setup.exe", with_pe_offset(0x90), std::nullopt, "no PE header"},
        KindCase{"PeHeaderPastTheEnd", "setup.exe", cut(program(), 0x86), std::nullopt,
                 "no PE header"},
        KindCase{"Arm64", "setup.exe", program(0xAA64), std::nullopt, "another processor"},
        KindCase{"Dll", "setup.exe", program(0x014c, 0x2102), std::nullopt, "not a program"},
        KindCase{"Object", "setup.exe", program(0x014c, 0x0100), std::nullopt, "not a program"},
        KindCase{"ShortCompoundFile", "tarvio.msi", cut(compound_file(), 100), std::nullopt,
                 "not a compound file"},
        KindCase{"OtherName", "tarvio-printer.tar.gz", program(), std::nullopt,
                 "none of .exe, .msi and .zip"},
        KindCase{"NoName", "", program(), std::nullopt, "none of"},
        KindCase{"OnlyAnExtension", ".exe", program(), std::nullopt, "none of"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// README.txt is skipped as no installer, the .exe under bin/ is the first installer member and
// comes back without its directory, and the later .msi is ignored; the upper-case .ZIP is
// accepted.
TEST(ZipPackage, TheFirstInstallerMemberIsTakenOutWhole) {
    const Bytes exe = program(0x8664);
    const Bytes zip = test::zip_archive({{"README.txt", text("read me"), true},
                                         {"bin/Tarvio Setup.exe", exe, true},
                                         {"tarvio.msi", compound_file(), false}});
    auto installer = windows_installer(zip, "release-1.0.10.ZIP", kNoLimit);
    ASSERT_TRUE(installer) << installer.error().display();
    EXPECT_EQ(installer->kind, InstallerKind::Executable);
    EXPECT_EQ(installer->name, "Tarvio Setup.exe");
    EXPECT_EQ(Bytes(installer->bytes().begin(), installer->bytes().end()), exe);
}

TEST(ZipPackage, AStoredMsiIsTakenOut) {
    // The third field false writes the member stored, unlike the compressed members above, so both
    // ways of storing a member are taken out.
    const Bytes zip = test::zip_archive({{"tarvio.msi", compound_file(), false}});
    auto installer = windows_installer(zip, "r.zip", kNoLimit);
    ASSERT_TRUE(installer) << installer.error().display();
    EXPECT_EQ(installer->kind, InstallerKind::WindowsInstaller);
    EXPECT_EQ(installer->bytes().size(), compound_file().size());
}

Bytes flip(Bytes b, std::size_t at) {
    b[at] ^= 0xFF;
    return b;
}

TEST(ZipPackage, Refusals) {
    const Bytes exe = program();
    const Bytes good = test::zip_archive({{"setup.exe", exe, false}});
    // The stored member's data begin after its 30-byte local header and its name.
    const std::size_t data = 30 + std::string("setup.exe").size();
    // The first installer member decides alone: a.msi holding .exe bytes fails even though b.exe
    // would pass. The 10 bytes cut lie within the 22-byte end record, and a limit one byte below
    // the member's 512 bytes is refused as too large.
    const struct {
        const char* label;
        Bytes zip;
        std::size_t limit;
        const char* reason;
    } cases[] = {
        {"the first installer is not what its name says",
         test::zip_archive({{"a.msi", exe, true}, {"b.exe", exe, true}}), kNoLimit,
         "not a compound file"},
        {"no installer in it", test::zip_archive({{"a.txt", text("x"), true}}), kNoLimit,
         "no .exe or .msi"},
        {"a changed byte", flip(good, data + 300), kNoLimit, "checksum"},
        {"cut short", cut(good, good.size() - 10), kNoLimit, "no end of central directory"},
        {"not a zip at all", exe, kNoLimit, "no end of central directory"},
        {"larger than allowed", good, exe.size() - 1, "too large"},
        {"empty", Bytes{}, kNoLimit, "too short"},
    };
    for (const auto& c : cases) {
        auto installer = windows_installer(c.zip, "release.zip", c.limit);
        ASSERT_FALSE(installer) << c.label;
        EXPECT_NE(installer.error().display().find(c.reason), std::string::npos)
            << c.label << ": " << installer.error().display();
    }
}

TEST(ZipPackage, AMemberThatUnpacksToAnotherSizeIsRefused) {
    Bytes zip = test::zip_archive({{"setup.exe", program(), true}});
    // The uncompressed size in the central directory (offset 24 of its entry).
    const std::size_t entry = zip.size() - 22 - (46 + std::string("setup.exe").size());
    // The stated size of the 512-byte program is 0x200, little-endian; adding one to its low byte
    // makes it 513, which the unpacked data cannot match.
    zip[entry + 24] += 1;
    auto installer = windows_installer(zip, "r.zip", kNoLimit);
    ASSERT_FALSE(installer);
    EXPECT_NE(installer.error().display().find("stated size"), std::string::npos)
        << installer.error().display();
}

TEST(PackageName, TheLastSegmentOfThePathDecoded) {
    const struct {
        const char* url;
        const char* name;
    } cases[] = {
        {"https://cloud.example/tarvio-download/tarvio-printer-1.0.10-setup.exe",
         "tarvio-printer-1.0.10-setup.exe"},
        {"https://h/d/Tarvio%20Setup.exe?token=a/b.msi#x.zip", "Tarvio Setup.exe"},
        {"https://h/d/release.zip#frag", "release.zip"},
        {"https://h", ""},
        {"https://h/d/", ""},
        {"https://h/d/100%25.exe", "100%.exe"},
        {"https://h/d/bad%zz.exe", "bad%zz.exe"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(package_name(c.url), c.name) << c.url;
    }
}

TEST(WindowsCommandLine, ArgumentsAreQuotedAsTheRunTimeSplitsThem) {
    const struct {
        const char* argument;
        const char* quoted;
    } cases[] = {
        {"--minimized", "--minimized"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "C:\\dir\\"},
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"a\\b c", "\"a\\b c\""},
        {"\xC5\x9F"
         "ekil",
         "\xC5\x9F"
         "ekil"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
    }
    const std::vector<std::string> args = {"--a", "b c", ""};
    // Quoted arguments are joined with single spaces, and the empty last argument still appears as
    // "".
    EXPECT_EQ(windows_command_line(args), "--a \"b c\" \"\"");
}

TEST(InstallerStartTest, AnExecutableInstallerRunsPassivelyAndRestartsWithTheArguments) {
    const std::vector<std::string> args = {"--minimized", "two words"};
    auto start =
        installer_start(InstallerKind::Executable,
                        "C:\\Users\\u\\AppData\\Local\\Temp\\t\\setup.exe", args, std::nullopt);
    ASSERT_TRUE(start) << start.error().display();
    EXPECT_EQ(start->program, "C:\\Users\\u\\AppData\\Local\\Temp\\t\\setup.exe");
    // The arguments follow /ARGS as one command line; with none, /ARGS still ends the parameters.
    EXPECT_EQ(start->parameters, "/P /R /UPDATE /ARGS --minimized \"two words\"");

    auto bare = installer_start(InstallerKind::Executable, "C:\\t\\setup.exe", {}, std::nullopt);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->parameters, "/P /R /UPDATE /ARGS");
}

TEST(InstallerStartTest, AWindowsInstallerPackageGoesToMsiexecOfSystemRoot) {
    const std::vector<std::string> args = {"--minimized", "two \"words\""};
    auto start = installer_start(InstallerKind::WindowsInstaller, "C:\\Temp\\t\\x y.msi", args,
                                 "C:\\Windows");
    ASSERT_TRUE(start) << start.error().display();
    EXPECT_EQ(start->program, "C:\\Windows\\System32\\msiexec.exe");
    // The .msi path is quoted, and LAUNCHAPPARGS holds the whole command line quoted again, with
    // each quote inside doubled and backslashes left as they are.
    EXPECT_EQ(start->parameters,
              "/i \"C:\\Temp\\t\\x y.msi\" /passive /promptrestart AUTOLAUNCHAPP=True "
              "LAUNCHAPPARGS=\"--minimized \"\"two \\\"\"words\\\"\"\"\"\"");

    auto slash = installer_start(InstallerKind::WindowsInstaller, "C:\\x.msi", {}, "D:\\WIN\\");
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash->program, "D:\\WIN\\System32\\msiexec.exe");
    EXPECT_TRUE(slash->parameters.ends_with("LAUNCHAPPARGS=\"\"")) << slash->parameters;

    // An unset and an empty SYSTEMROOT fail alike, with the same message.
    for (const auto& root : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto none = installer_start(InstallerKind::WindowsInstaller, "C:\\x.msi", args, root);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().display(), "finding msiexec.exe: SYSTEMROOT is not set");
    }
}

}  // namespace
}  // namespace tarvio::update
