// The product's resources as Windows reads them, from tarvio-printer.exe loaded as
// data (its code never runs).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

#pragma pack(push, 2)
// Byte layout of one entry of an RT_GROUP_ICON resource, packed to 2 so that it is 14 bytes and
// can be laid over the resource's bytes; id is the number of the RT_ICON resource that holds the
// image itself.
struct GroupIconEntry {
    BYTE width;  // 0 stands for 256
    BYTE height;
    BYTE colors;
    BYTE reserved;
    WORD planes;
    WORD bit_count;
    DWORD bytes;
    WORD id;
};
// The 6-byte header that opens the group resource; count says how many entries follow it.
struct GroupIconHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
#pragma pack(pop)

// The executable under test: it is loaded as data for its resources, and its path is also handed
// to the version API.
const wchar_t* const kProgram = TARVIO_PRODUCT_PROGRAM;

// Loaded once, on the first call, through a function-local static and never freed; a failed load
// stays nullptr for every later call, which the icon test asserts first.
HMODULE program() {
    static const HMODULE module = LoadLibraryExW(
        kProgram, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    return module;
}

// Copies the bytes of resource number 1 of the given type. A missing resource gives an empty
// string, so the size checks fail instead of reading through a null pointer.
std::string resource_text(LPCWSTR type) {
    HRSRC found = FindResourceW(program(), MAKEINTRESOURCEW(1), type);
    if (found == nullptr) {
        return {};
    }
    const auto* data = static_cast<const char*>(LockResource(LoadResource(program(), found)));
    return std::string(data, SizeofResource(program(), found));
}

std::vector<BYTE> version_block() {
    const wchar_t* path = kProgram;
    DWORD ignored = 0;
    // A size of 0 means there is no version resource or the file cannot be read; either way the
    // caller gets an empty vector.
    std::vector<BYTE> block(GetFileVersionInfoSizeW(path, &ignored));
    if (block.empty() ||
        !GetFileVersionInfoW(path, 0, static_cast<DWORD>(block.size()), block.data())) {
        return {};
    }
    return block;
}

std::wstring version_string(std::vector<BYTE>& block, const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\000004b0\\") + name;
    if (!VerQueryValueW(block.data(), key.c_str(), &value, &length) || length == 0) {
        return L"<none>";
    }
    return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

// Each char becomes one wchar_t, so this matches the UTF-16 resource text only when the macro text
// is ASCII.
std::wstring widen(const char* text) {
    return std::wstring(text, text + std::char_traits<char>::length(text));
}

TEST(Resources, OneIconGroupOfSixImagesInItsOrder) {
    ASSERT_NE(program(), nullptr) << "cannot load the program as data: " << GetLastError();
    const std::string group = resource_text(RT_GROUP_ICON);
    ASSERT_GE(group.size(), sizeof(GroupIconHeader));
    const auto* header = reinterpret_cast<const GroupIconHeader*>(group.data());
    ASSERT_EQ(header->count, 6);
    // An exact size of 6 + 6 * 14 = 90 bytes, so there are no stray bytes after the six entries.
    ASSERT_EQ(group.size(), sizeof(GroupIconHeader) + 6 * sizeof(GroupIconEntry));
    const auto* entries = reinterpret_cast<const GroupIconEntry*>(header + 1);
    const int sizes[] = {32, 16, 24, 48, 64, 256};
    for (int i = 0; i < 6; ++i) {
        // A 256-pixel image is stored as width 0 because a BYTE cannot hold 256.
        EXPECT_EQ(entries[i].width == 0 ? 256 : entries[i].width, sizes[i]) << i;
        EXPECT_EQ(entries[i].bit_count, 32) << i;
        EXPECT_NE(FindResourceW(program(), MAKEINTRESOURCEW(entries[i].id), RT_ICON), nullptr) << i;
    }
}

TEST(Resources, VersionBlockOfTheProjectVersion) {
    std::vector<BYTE> block = version_block();
    ASSERT_FALSE(block.empty());
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The high word holds major and the low word holds minor. Version 1.4.2, for example, gives
    // 0x00010004 here and 0x00020000 in dwFileVersionLS, whose low word is always expected to be
    // 0.
    EXPECT_EQ(fixed->dwFileVersionMS,
              static_cast<DWORD>(TARVIO_VERSION_MAJOR << 16 | TARVIO_VERSION_MINOR));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(TARVIO_VERSION_PATCH << 16));
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

    EXPECT_EQ(version_string(block, L"CompanyName"), L"tarvio");
    EXPECT_EQ(version_string(block, L"FileDescription"), widen(TARVIO_PRODUCT_NAME));
    EXPECT_EQ(version_string(block, L"ProductName"), widen(TARVIO_PRODUCT_NAME));
    EXPECT_EQ(version_string(block, L"FileVersion"), widen(TARVIO_VERSION));
    EXPECT_EQ(version_string(block, L"ProductVersion"), widen(TARVIO_VERSION));

    // Language neutral, code page 1200 (UTF-16).
    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    // Exactly one language/code-page pair of two WORDs.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0);
    EXPECT_EQ(translation[1], 1200);
}

TEST(Resources, ManifestAsksForCommonControlsSix) {
    const std::string manifest = resource_text(RT_MANIFEST);
    EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"),
              std::string::npos)
        << manifest;
    // find and rfind agree only when "<dependency>" occurs at most once. Both are npos when it is
    // absent, so that case passes here too.
    EXPECT_EQ(manifest.find("<dependency>"), manifest.rfind("<dependency>")) << "one dependency";
}

}  // namespace
