// The single-instance guard on Windows, between processes: the test is the first
// instance (its thread owns the mutex and the hand-over window and pumps their
// messages) and instance_peer.exe, beside the test program, the later start.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/windows/system_error.h"
#include "desktop/single_instance.h"

namespace tarvio::desktop {
namespace {
namespace fs = std::filesystem;
using Role = SingleInstance::Role;
using namespace std::chrono_literals;

constexpr DWORD kFirst = 10, kHandedOver = 0, kUnreachable = 11;

// A name of this test's own, so that runs in parallel do not meet.
std::string unique_identifier() {
    static int n = 0;
    return "com.tarvio.test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n);
}

fs::path peer_program() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(path).parent_path() / L"instance_peer.exe";
}

class Peer {
public:
    Peer(const std::vector<std::string>& args, const fs::path& cwd = fs::current_path()) {
        std::wstring line = L"\"" + peer_program().native() + L"\"";
        for (const auto& arg : args) {
            line += L" \"" + windows::to_utf16(arg) + L"\"";
        }
        STARTUPINFOW si{};
        si.cb = sizeof si;
        m_started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   cwd.c_str(), &si, &m_info) != 0;
        EXPECT_TRUE(m_started) << "cannot start " << peer_program().string();
    }
    ~Peer() {
        if (m_started) {
            TerminateProcess(m_info.hProcess, 1);
            CloseHandle(m_info.hThread);
            CloseHandle(m_info.hProcess);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Its exit code once it has ended, taking the guard's window messages
    // meanwhile; nothing when it runs past `limit`.
    std::optional<DWORD> wait(SingleInstance* first = nullptr, DWORD limit = 60000) {
        const DWORD until = GetTickCount() + limit;
        while (m_started) {
            const DWORD left = until - GetTickCount();
            if (static_cast<LONG>(left) <= 0) {
                return std::nullopt;
            }
            const DWORD r = MsgWaitForMultipleObjects(1, &m_info.hProcess, FALSE, left,
                                                      first ? QS_ALLINPUT : 0);
            if (r == WAIT_OBJECT_0) {
                DWORD code = 0;
                GetExitCodeProcess(m_info.hProcess, &code);
                return code;
            }
            if (r == WAIT_OBJECT_0 + 1 && first != nullptr) {
                first->receive();
            } else if (r != WAIT_OBJECT_0 + 1) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    void kill() {
        TerminateProcess(m_info.hProcess, 1), WaitForSingleObject(m_info.hProcess, INFINITE);
    }

private:
    PROCESS_INFORMATION m_info{};
    bool m_started = false;
};

std::optional<Role> role(Expected<Role> started) {
    if (!started) {
        ADD_FAILURE() << started.error().display();
        return std::nullopt;
    }
    return *started;
}

struct TempFolder {
    TempFolder(const std::wstring& name)
        : path(fs::temp_directory_path() / (name + std::to_wstring(GetCurrentProcessId()))) {
        fs::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

TEST(SingleInstance, ASecondProcessHandsItsFolderAndArgumentsToTheFirst) {
    const std::string id = unique_identifier();
    std::vector<Handover> received;
    SingleInstance first;
    ASSERT_EQ(role(first.start(process_env(), id, "unused",
                               [&](const Handover& h) { received.push_back(h); })),
              Role::First);
    EXPECT_EQ(first.wait_fd(), -1);
    // A folder and an argument beyond ASCII travel as UTF-8.
    TempFolder cwd(L"tarvio-\u00e7al\u0131\u015fma-");
    Peer second({"start", id, "3000", "30000", "--flag", "a b", "\xC3\xA7"}, cwd.path);
    EXPECT_EQ(second.wait(&first), kHandedOver);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].cwd, windows::to_utf8(cwd.path.native()));
    ASSERT_EQ(received[0].args.size(), 4u);
    EXPECT_EQ(fs::path(windows::to_utf16(received[0].args[0])).filename(), L"instance_peer.exe");
    EXPECT_EQ(std::vector(received[0].args.begin() + 1, received[0].args.end()),
              (std::vector<std::string>{"--flag", "a b", "\xC3\xA7"}));
    EXPECT_FALSE(first.receive());  // nothing else waiting
}

// The hand-over window is the one of the agreed class and title, so that any
// version of the program finds it.
TEST(SingleInstance, TheHandOverWindowHasTheAgreedNames) {
    const std::string id = unique_identifier();
    SingleInstance first;
    ASSERT_EQ(role(first.start(process_env(), id, "", {})), Role::First);
    EXPECT_NE(
        FindWindowW(windows::to_utf16(id + "-sic").c_str(), windows::to_utf16(id + "-siw").c_str()),
        nullptr);
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, windows::to_utf16(id + "-sim").c_str());
    EXPECT_NE(mutex, nullptr);
    CloseHandle(mutex);
}

// A first instance that does not take its messages (hung, or not yet in its main
// loop) keeps a later start only for the hand-over wait.
TEST(SingleInstance, AFirstThatDoesNotAnswerEndsTheLaterStartAfterItsWait) {
    const std::string id = unique_identifier();
    SingleInstance first;
    ASSERT_EQ(role(first.start(process_env(), id, "", {})), Role::First);
    Peer second({"start", id, "500", "30000"});
    EXPECT_EQ(second.wait(), kUnreachable);  // no messages taken meanwhile
}

// A first instance whose window has closed finishes its last jobs before its
// process ends. A start meanwhile neither hands over nor runs beside it: it waits
// for the mutex, and gives up only when its wait runs out.
TEST(SingleInstance, StartWhileTheFirstIsEndingWaitsAndThenRuns) {
    const std::string id = unique_identifier();
    auto first = std::make_unique<SingleInstance>();
    ASSERT_EQ(role(first->start(process_env(), id, "", {})), Role::First);
    first->mark_ending();
    EXPECT_EQ(FindWindowW(windows::to_utf16(id + "-sic").c_str(), nullptr), nullptr);
    {
        Peer early({"start", id, "0", "300"});
        const DWORD started = GetTickCount();
        EXPECT_EQ(early.wait(first.get()), kUnreachable);
        EXPECT_GE(GetTickCount() - started, 300u);
    }
    Peer second({"start", id, "0", "30000"});
    // Time to reach its wait. It cannot own the mutex while this thread does, so
    // its code says whether it waited for the first to be gone.
    (void)second.wait(first.get(), 1000);
    first.reset();
    EXPECT_EQ(second.wait(), kFirst);
}

TEST(SingleInstance, TheGuardGoesWithItsHolder) {
    const std::string id = unique_identifier();
    {
        SingleInstance first;
        ASSERT_EQ(role(first.start(process_env(), id, "", {})), Role::First);
    }
    Peer after_release({"start", id, "3000", "30000"});
    EXPECT_EQ(after_release.wait(), kFirst);

    // A holder killed without a word leaves its mutex abandoned: the next start
    // takes it.
    Peer holder({"hold", id});
    const std::wstring name = windows::to_utf16(id + "-sic");
    for (int i = 0; i < 600 && FindWindowW(name.c_str(), nullptr) == nullptr; ++i) {
        Sleep(50);  // its start under Wine
    }
    ASSERT_NE(FindWindowW(name.c_str(), nullptr), nullptr);
    holder.kill();
    Peer next({"start", id, "3000", "30000"});
    EXPECT_EQ(next.wait(), kFirst);
}

}  // namespace
}  // namespace tarvio::desktop
