// The files seam's Windows side: a file replaced while another program reads
// it, room that is really allocated, the log begun afresh beside a viewer that
// holds the old one open, and the program's own file.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "common/executable.h"
#include "common/files.h"
#include "common/log.h"
#include "support/temp_dir.h"

namespace tarvio::files {
namespace {
namespace fs = std::filesystem;

using Owned = std::unique_ptr<void, decltype(&::CloseHandle)>;

// Another program's handle on `path`, opened for reading with `share`.
Owned reader(const fs::path& path, DWORD share) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
    return Owned(h, &::CloseHandle);
}

std::string read_all(HANDLE h) {
    std::string out(64, '\0');
    DWORD n = 0;
    EXPECT_TRUE(::ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr));
    out.resize(n);
    return out;
}

std::string file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Our temporary names begin with a dot.
bool temporary_left(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().native().starts_with(L'.')) {
            return true;
        }
    }
    return false;
}

TEST(WindowsFiles, ReplaceOverAFileThatAReaderHoldsOpen) {
    struct Case {
        const char* name;
        DWORD share;
        bool replaced;
    };
    const Case cases[] = {
        // A rename over it is refused here; the replace still succeeds, and the
        // reader keeps the bytes that it opened.
        {"reader shares delete", FILE_SHARE_READ | FILE_SHARE_DELETE, true},
        // Nothing can take its place: the old file stays whole.
        {"reader shares nothing but reading", FILE_SHARE_READ, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path path = dir / "window-state.json";
        std::ofstream(path, std::ios::binary) << "old";
        const Owned held = reader(path, c.share);

        const auto result = replace_file(path, "new", 0600);
        EXPECT_EQ(read_all(held.get()), "old");
        if (c.replaced) {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(file_text(path), "new");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().outermost(), "replacing " + *utf8_path(path));
            EXPECT_EQ(result.error().code(), ERROR_SHARING_VIOLATION) << result.error().display();
            EXPECT_EQ(file_text(path), "old");
        }
        EXPECT_FALSE(temporary_left(dir.path()));
    }
}

TEST(WindowsFiles, HeldRoomIsAllocatedNotOnlySized) {
    test::TempDir dir;
    const fs::path reserve = dir / "agent.db.reserve";
    constexpr std::uint64_t kBytes = 1024 * 1024;
    ASSERT_TRUE(hold_room(reserve, kBytes, kBytes));
    const Owned file(::CreateFileW(reserve.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                     &::CloseHandle);
    FILE_STANDARD_INFO info{};
    ASSERT_TRUE(::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &info, sizeof info));
    EXPECT_EQ(static_cast<std::uint64_t>(info.EndOfFile.QuadPart), kBytes);
    EXPECT_GE(static_cast<std::uint64_t>(info.AllocationSize.QuadPart), kBytes);
}

// A viewer (an editor, a tail tool) that holds the old log open with delete
// sharing must not keep the program from starting its new one.
TEST(WindowsFiles, AnOverSizeLogThatAViewerHoldsOpenIsBegunAfresh) {
    test::TempDir dir;
    // Windows cannot remove a folder that holds an open file: the log lets go
    // of its file (at its next start) before the folder goes.
    const struct LetGo {
        ~LetGo() { log::start_console_logging(); }
    } let_go;
    const fs::path logs = dir / "logs";
    fs::create_directories(logs);
    const fs::path file = logs / "Tarvio Printer.log";
    std::ofstream(file, std::ios::binary) << std::string(log::kMaxLogFileBytes + 1, 'x');
    const Owned viewer = reader(file, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);

    const auto started = log::start_logging(logs, "Tarvio Printer.log");
    ASSERT_TRUE(started) << started.error().display();
    log::info(log::kAppTarget, "begun afresh");
    const std::string content = file_text(file);
    EXPECT_TRUE(content.starts_with("[")) << content.substr(0, 40);
    EXPECT_TRUE(content.ends_with("] begun afresh\n")) << content;
    EXPECT_EQ(read_all(viewer.get()), std::string(64, 'x'));
}

TEST(WindowsExecutable, NamesThisProgramsFile) {
    const auto exe = current_executable();
    ASSERT_TRUE(exe) << exe.error().display();
    EXPECT_TRUE(exe->is_absolute()) << exe->string();
    EXPECT_TRUE(fs::is_regular_file(*exe)) << exe->string();
    EXPECT_EQ(exe->filename(), fs::path(L"common_test.exe"));
}

}  // namespace
}  // namespace tarvio::files
