// The library loader on Windows: a system DLL's functions through a table, and
// the failures named.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/shared_library.h"
#include "common/windows/system_error.h"

namespace tarvio {
namespace {

#define TEST_KERNEL32_FUNCTIONS(X) X(GetCurrentProcessId) X(lstrlenA)
struct Kernel32 {
    TEST_KERNEL32_FUNCTIONS(TARVIO_LIBRARY_FUNCTION)
};

TEST(SharedLibrary, ResolvesTheFunctionsOfATable) {
    Expected<Kernel32> kernel32 =
        TARVIO_OPEN_LIBRARY(Kernel32, "kernel32.dll", TEST_KERNEL32_FUNCTIONS);
    ASSERT_TRUE(kernel32) << kernel32.error().display();
    EXPECT_EQ(kernel32->lstrlenA("receipt"), 7);
    EXPECT_EQ(kernel32->GetCurrentProcessId(), ::GetCurrentProcessId());
}

TEST(SharedLibrary, FailuresNameTheLibraryOrTheFunction) {
    auto missing = open_library("tarvio-nowhere.dll");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().outermost(), "loading tarvio-nowhere.dll");
    EXPECT_EQ(missing.error().code(), ERROR_MOD_NOT_FOUND) << missing.error().display();

    auto kernel32 = open_library("kernel32.dll");
    ASSERT_TRUE(kernel32);
    auto symbol = library_symbol(*kernel32, "tarvio_no_such_function");
    ASSERT_FALSE(symbol);
    EXPECT_EQ(symbol.error().outermost(), "resolving tarvio_no_such_function");
    EXPECT_EQ(symbol.error().code(), ERROR_PROC_NOT_FOUND);
}

// A DLL in the current folder is never taken for a system library of its name.
TEST(SharedLibrary, TheCurrentFolderIsNotSearched) {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_GT(::GetTempPathW(MAX_PATH + 1, temp), 0u);
    wchar_t before[MAX_PATH + 1];
    ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH + 1, before), 0u);
    // Any DLL will do as the planted file: a copy of one that loads.
    wchar_t system[MAX_PATH + 1];
    ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH + 1), 0u);
    const std::wstring planted = std::wstring(temp) + L"tarvio-planted.dll";
    ASSERT_TRUE(
        ::CopyFileW((std::wstring(system) + L"\\version.dll").c_str(), planted.c_str(), FALSE));
    ASSERT_TRUE(::SetCurrentDirectoryW(temp));
    auto loaded = open_library("tarvio-planted.dll");
    // The planted file itself loads when it is named: it was refused for where
    // it lies, not for what it is.
    const std::string named = windows::to_utf8(planted);
    auto named_load = open_library(named.c_str());
    ::SetCurrentDirectoryW(before);
    EXPECT_FALSE(loaded) << "loaded from the current folder";
    EXPECT_TRUE(named_load) << named_load.error().display();
}

}  // namespace
}  // namespace tarvio
