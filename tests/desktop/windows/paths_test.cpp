// Per-user folders on Windows: the known folders, as the system names them.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>

#include "common/windows/system_error.h"
#include "desktop/paths.h"

namespace tarvio::desktop {
namespace {
namespace fs = std::filesystem;

// The same folders as the environment of a Windows session names them.
fs::path from_environment(const wchar_t* name) {
    // _wgetenv gives nullptr for an unset variable; the failure names it, and the empty path makes
    // the comparisons below fail instead of crashing.
    const wchar_t* value = _wgetenv(name);
    EXPECT_NE(value, nullptr) << windows::to_utf8(name);
    return value ? fs::path(value) : fs::path();
}

TEST(Paths, KnownFoldersJoinedWithTheIdentifier) {
    const Env env = process_env();
    const char* id = "com.tarvio.cloud.print";
    const fs::path roaming = from_environment(L"APPDATA");
    const fs::path local = from_environment(L"LOCALAPPDATA");
    EXPECT_EQ(*data_dir(env, id), roaming / L"com.tarvio.cloud.print");
    EXPECT_EQ(*log_dir(env, id), local / L"com.tarvio.cloud.print" / L"logs");
    EXPECT_EQ(*cache_dir(env, id), local / L"com.tarvio.cloud.print");
    // If both variables named one folder, the checks above could not tell the roaming data folder
    // from the local cache folder.
    EXPECT_NE(roaming, local);
}

TEST(Paths, CreatePrivateDir) {
    // The 'ç' makes the path non-ASCII, and the process id keeps parallel runs apart.
    const fs::path tmp = fs::temp_directory_path() /
                         (L"tarvio-paths-\u00e7-" + std::to_wstring(GetCurrentProcessId()));
    const fs::path dir = tmp / L"a" / L"b";
    ASSERT_TRUE(create_private_dir(dir));
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(create_private_dir(dir));  // already there
    std::ofstream(tmp / L"file") << "x";
    // A file already at the path is an error, whose outermost context names that path in UTF-8.
    const auto in_the_way = create_private_dir(tmp / L"file");
    ASSERT_FALSE(in_the_way);
    EXPECT_EQ(in_the_way.error().outermost(),
              "creating " + windows::to_utf8((tmp / L"file").native()));
    // A path below a file cannot be created either.
    EXPECT_FALSE(create_private_dir(tmp / L"file" / L"below"));
    fs::remove_all(tmp);
}

}  // namespace
}  // namespace tarvio::desktop
