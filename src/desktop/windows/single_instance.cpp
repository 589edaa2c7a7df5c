// The guard on Windows: a named mutex "{identifier}-sim", owned by the first
// instance's main thread for the life of its process. The first instance keeps a
// hand-over window of class "{identifier}-sic" titled "{identifier}-siw"; a later
// start finds it and sends its message as WM_COPYDATA of kind 1542 (UTF-8 with a
// closing NUL). An ending first instance destroys that window and holds the event
// "{identifier}-sie" open until its process has gone: a later start then waits for
// the mutex instead.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/windows/handle.h"
#include "common/windows/system_error.h"
#include "desktop/single_instance.h"

namespace tarvio::desktop {
namespace {

constexpr ULONG_PTR kHandoverKind = 1542;
// Hand-overs are a path and a few arguments; refuse more.
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr std::chrono::milliseconds kRetryPause{50};

DWORD ms_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

bool taken(DWORD wait) {
    // An abandoned mutex is one whose holder ended without releasing it: ours now.
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

bool is_ending(const std::wstring& mark) {
    return windows::Handle(OpenEventW(SYNCHRONIZE, FALSE, mark.c_str())).valid();
}

// Waits at most until `deadline` for the first instance's main loop to take it.
bool send_handover(HWND window, std::string_view message,
                   std::chrono::steady_clock::time_point deadline) {
    std::string data(message);
    data.push_back('\0');
    COPYDATASTRUCT copy{};
    copy.dwData = kHandoverKind;
    copy.cbData = static_cast<DWORD>(data.size());
    copy.lpData = data.data();
    DWORD_PTR answer = 0;
    return SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy),
                               SMTO_ABORTIFHUNG, std::max<DWORD>(ms_until(deadline), 1),
                               &answer) != 0;
}

}  // namespace

std::string current_directory() {
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    std::wstring dir(size, L'\0');
    const DWORD length = GetCurrentDirectoryW(size, dir.data());
    if (length == 0 || length >= size) {
        return "";
    }
    dir.resize(length);
    return windows::to_utf8(dir);
}

struct SingleInstance::Home {
    Home() = default;
    ~Home() {
        if (window != nullptr) {
            DestroyWindow(window);
        }
        if (window_class != 0) {
            UnregisterClassW(class_name.c_str(), GetModuleHandleW(nullptr));
        }
        if (mutex.valid() && owner) {
            ReleaseMutex(mutex.get());
        }
        mutex.close();
        ending.close();
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;

    Role become_first();
    static LRESULT CALLBACK window_procedure(HWND, UINT, WPARAM, LPARAM);

    windows::Handle mutex;
    bool owner = false;
    std::wstring class_name;
    std::wstring title;
    std::wstring ending_mark;
    ATOM window_class = 0;
    HWND window = nullptr;
    windows::Handle ending;
    Receiver receiver;
    unsigned received = 0;
};

SingleInstance::SingleInstance() : m_home(std::make_unique<Home>()) {}
SingleInstance::~SingleInstance() = default;

// A window that cannot be made leaves the first instance without a hand-over;
// later starts then find no window and end after their wait.
SingleInstance::Role SingleInstance::Home::become_first() {
    owner = true;
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_procedure;
    wc.hInstance = instance;
    wc.lpszClassName = class_name.c_str();
    window_class = RegisterClassExW(&wc);
    if (window_class == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return Role::First;
    }
    window = CreateWindowExW(
        WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT, class_name.c_str(),
        title.c_str(), WS_POPUP | WS_VISIBLE, 0, 0, 0, 0, nullptr, nullptr, instance, this);
    return Role::First;
}

LRESULT CALLBACK SingleInstance::Home::window_procedure(HWND window, UINT message, WPARAM wparam,
                                                        LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == WM_COPYDATA) {
        auto* home = reinterpret_cast<Home*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        if (home == nullptr || copy->dwData != kHandoverKind || copy->cbData > kMaxMessage) {
            return FALSE;
        }
        const char* data = static_cast<const char*>(copy->lpData);
        const std::size_t size = data == nullptr ? 0 : strnlen(data, copy->cbData);
        ++home->received;
        if (home->receiver) {
            home->receiver(parse_handover(std::string_view(data == nullptr ? "" : data, size)));
        }
        return TRUE;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

Expected<SingleInstance::Role> SingleInstance::start(const Env&, std::string_view identifier,
                                                     std::string_view message, Receiver receiver,
                                                     std::chrono::milliseconds handover_wait,
                                                     std::chrono::milliseconds ending_wait) {
    Home& home = *m_home;
    const std::wstring id = windows::to_utf16(identifier);
    home.class_name = id + L"-sic";
    home.title = id + L"-siw";
    home.ending_mark = id + L"-sie";
    home.receiver = std::move(receiver);
    const std::wstring mutex_name = id + L"-sim";
    home.mutex = windows::Handle(CreateMutexW(nullptr, TRUE, mutex_name.c_str()));
    if (!home.mutex.valid()) {
        return windows::last_error().context("creating the mutex " + windows::to_utf8(mutex_name));
    }
    // CreateMutexW's own last error: the Handle's move makes no system call.
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
        return home.become_first();
    }
    auto deadline = std::chrono::steady_clock::now() + handover_wait;
    while (true) {
        const DWORD wait = WaitForSingleObject(home.mutex.get(), 0);
        if (taken(wait)) {
            return home.become_first();  // its holder has gone meanwhile
        }
        if (wait == WAIT_FAILED) {
            return windows::last_error().context("waiting for the mutex " +
                                                 windows::to_utf8(mutex_name));
        }
        if (is_ending(home.ending_mark)) {
            // It ends in a moment: the mutex is ours then.
            deadline = std::max(deadline, std::chrono::steady_clock::now() + ending_wait);
            if (taken(WaitForSingleObject(home.mutex.get(), ms_until(deadline)))) {
                return home.become_first();
            }
            return Role::Unreachable;
        }
        if (HWND window = FindWindowW(home.class_name.c_str(), home.title.c_str());
            window != nullptr && send_handover(window, message, deadline)) {
            return Role::HandedOver;
        }
        if (std::chrono::steady_clock::now() + kRetryPause > deadline) {
            return Role::Unreachable;
        }
        // The holder may not have its window yet, or may be ending.
        std::this_thread::sleep_for(kRetryPause);
    }
}

void SingleInstance::mark_ending() {
    Home& home = *m_home;
    if (!home.owner) {
        return;
    }
    // The mark first: a start that no longer finds the window must see it.
    if (!home.ending.valid()) {
        home.ending = windows::Handle(CreateEventW(nullptr, TRUE, TRUE, home.ending_mark.c_str()));
    }
    if (home.window != nullptr) {
        DestroyWindow(home.window);
        home.window = nullptr;
    }
}

int SingleInstance::wait_fd() const {
    return -1;
}

// Sent messages reach the window while the thread looks at its queue.
bool SingleInstance::receive() {
    const unsigned before = m_home->received;
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    return m_home->received != before;
}

}  // namespace tarvio::desktop
