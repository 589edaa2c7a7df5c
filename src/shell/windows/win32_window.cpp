/*
 * Wraps a Win32 top-level window behind the plug-ins' Window interface. create builds it hidden,
 * sized through outer_for so that its client area matches the configured size, and records whether
 * it should start visible and maximized. restore_state may change those two flags, and
 * show_if_visible acts on them later. current_state and restore_state convert between a saved
 * inner size with a screen position and Windows' outer frame in workspace coordinates. Queries
 * read live system state on each call, and show_message defers its modal box to the main loop.
 */
#include "shell/windows/win32_window.h"

#include <memory>
#include <vector>

#include "shell/shell.h"
#include "shell/windows/com.h"

namespace tarvio::shell::win {
namespace {

DWORD style_for(const context::WindowConfig& config) {
    // A non-resizable window loses its sizing frame and maximize box, and WS_CLIPCHILDREN keeps
    // the parent from painting over its child windows.
    DWORD style = config.decorations ? WS_OVERLAPPEDWINDOW : WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX;
    if (!config.resizable) {
        style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    }
    return style | WS_CLIPCHILDREN;
}

// Callback for EnumDisplayMonitors: appends each monitor's work area (the screen minus taskbars)
// as x, y, width and height to the vector passed through LPARAM. It returns TRUE even when one
// monitor's info fails, so that monitor is skipped and the enumeration goes on.
BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(monitor, &info)) {
        const RECT& r = info.rcWork;
        reinterpret_cast<std::vector<ScreenArea>*>(data)->push_back(
            ScreenArea{r.left, r.top, r.right - r.left, r.bottom - r.top});
    }
    return TRUE;
}

std::vector<ScreenArea> monitor_areas() {
    std::vector<ScreenArea> areas;
    EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&areas));
    return areas;
}

// GetWindowPlacement's normal position is in workspace coordinates: those of the
// primary monitor's work area, not of the screen.
POINT workspace_offset() {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    // Example: a 40-pixel taskbar on the primary monitor's left gives the offset (40, 0), so
    // workspace x 0 is screen x 40.
    if (!GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info)) {
        return POINT{0, 0};
    }
    return POINT{info.rcWork.left - info.rcMonitor.left, info.rcWork.top - info.rcMonitor.top};
}

}  // namespace

Expected<std::unique_ptr<Win32MainWindow>> Win32MainWindow::create(
    const context::WindowConfig& config, const wchar_t* class_name, void* procedure_data) {
    const DWORD style = style_for(config);
    // The handle stays null until CreateWindowExW succeeds, so on failure the destructor skips
    // DestroyWindow. outer_for needs the style stored here, which is why the window is constructed
    // before the size is computed.
    std::unique_ptr<Win32MainWindow> window(
        new Win32MainWindow(nullptr, style, SIZE{config.min_width, config.min_height}));
    window->m_start_visible = config.visible;
    window->m_start_maximized = config.maximized;
    const SIZE outer = window->outer_for(SIZE{config.width, config.height});
    // procedure_data travels as lpParam, which the window procedure receives in the CREATESTRUCT
    // of its creation messages.
    window->m_hwnd = CreateWindowExW(0, class_name, windows::to_utf16(config.title).c_str(), style,
                                     CW_USEDEFAULT, CW_USEDEFAULT, outer.cx, outer.cy, nullptr,
                                     nullptr, GetModuleHandleW(nullptr), procedure_data);
    if (window->m_hwnd == nullptr) {
        return Error(hresult_text(HRESULT_FROM_WIN32(GetLastError())))
            .context("creating the window");
    }
    return window;
}

Win32MainWindow::Win32MainWindow(HWND hwnd, DWORD style, SIZE min_inner)
    : m_hwnd(hwnd), m_style(style), m_min_inner(min_inner) {}

Win32MainWindow::~Win32MainWindow() {
    if (m_hwnd != nullptr) {
        DestroyWindow(m_hwnd);
    }
}

SIZE Win32MainWindow::outer_for(SIZE inner) const {
    RECT r{0, 0, inner.cx, inner.cy};
    // Grows the client rectangle by this style's frame and caption. FALSE means there is no menu
    // bar, and 0 means no extended style, as in create.
    AdjustWindowRectEx(&r, m_style, FALSE, 0);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

void Win32MainWindow::show_if_visible() {
    if (m_start_visible) {
        ShowWindow(m_hwnd, m_start_maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
        UpdateWindow(m_hwnd);
    }
}

void Win32MainWindow::limit(MINMAXINFO& info) const {
    const SIZE min = outer_for(m_min_inner);
    info.ptMinTrackSize = POINT{min.cx, min.cy};
}

std::string Win32MainWindow::title() const {
    // The buffer has room for the terminator. The resize keeps only the characters actually
    // copied, so a title that shrank between the two calls comes out right.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(m_hwnd)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(m_hwnd, text.data(), static_cast<int>(text.size()))));
    return windows::to_utf8(text);
}

WindowSize Win32MainWindow::inner_size() const {
    RECT r{};
    GetClientRect(m_hwnd, &r);
    return {r.right - r.left, r.bottom - r.top};
}

WindowSize Win32MainWindow::outer_size() const {
    RECT r{};
    GetWindowRect(m_hwnd, &r);
    return {r.right - r.left, r.bottom - r.top};
}

WindowPosition Win32MainWindow::inner_position() const {
    POINT p{0, 0};
    ClientToScreen(m_hwnd, &p);
    return {p.x, p.y};
}

WindowPosition Win32MainWindow::outer_position() const {
    RECT r{};
    GetWindowRect(m_hwnd, &r);
    return {r.left, r.top};
}

double Win32MainWindow::scale_factor() const {
    const UINT dpi = GetDpiForWindow(m_hwnd);
    // 96 DPI is 100 percent, so 144 gives 1.5. A zero result, as for an invalid handle, falls back
    // to 1.0.
    return dpi == 0 ? 1.0 : dpi / 96.0;
}

WindowFlags Win32MainWindow::flags() const {
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(m_hwnd, GWL_STYLE));
    WindowFlags f;
    f.maximized = IsZoomed(m_hwnd) != FALSE;
    f.minimized = IsIconic(m_hwnd) != FALSE;
    f.fullscreen = false;  // nothing makes this window full screen
    f.focused = GetForegroundWindow() == m_hwnd;
    f.visible = IsWindowVisible(m_hwnd) != FALSE;
    // WS_CAPTION is two bits (border and dialog frame), so both must be set.
    f.decorated = (style & WS_CAPTION) == WS_CAPTION;
    f.resizable = (style & WS_THICKFRAME) != 0;
    return f;
}

bool Win32MainWindow::dark_theme() const {
    DWORD light = 1;
    DWORD size = sizeof light;
    // A missing key or value makes the call fail and reports a light theme. Only a stored 0 means
    // dark.
    const LSTATUS rc = RegGetValueW(
        HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
        L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    return rc == ERROR_SUCCESS && light == 0;
}

void Win32MainWindow::toggle_maximize() {
    ShowWindow(m_hwnd, IsZoomed(m_hwnd) ? SW_RESTORE : SW_MAXIMIZE);
}

void Win32MainWindow::focus() {
    ShowWindow(m_hwnd, IsIconic(m_hwnd) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(m_hwnd);
}

Expected<WindowState> Win32MainWindow::current_state() const {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    if (!GetWindowPlacement(m_hwnd, &placement)) {
        return Error(hresult_text(HRESULT_FROM_WIN32(GetLastError())))
            .context("reading the window's placement");
    }
    const POINT offset = workspace_offset();
    const RECT& normal = placement.rcNormalPosition;
    // The outer size of an empty client area is the frame alone. Subtracting it turns the restored
    // outer rectangle into an inner size, so a maximized or minimized window still reports its
    // restored geometry.
    const SIZE frame = outer_for(SIZE{0, 0});
    WindowState s;
    s.x = normal.left + offset.x;
    s.y = normal.top + offset.y;
    s.width = normal.right - normal.left - frame.cx;
    s.height = normal.bottom - normal.top - frame.cy;
    // A minimized window that was maximized before counts as maximized, so restoring it reopens it
    // maximized.
    s.maximized =
        IsZoomed(m_hwnd) || (IsIconic(m_hwnd) && (placement.flags & WPF_RESTORETOMAXIMIZED));
    s.fullscreen = false;
    s.visible = IsWindowVisible(m_hwnd) != FALSE;
    s.decorated = flags().decorated;
    // A zero or negative inner size, as before the first layout, is refused rather than saved.
    if (s.width <= 0 || s.height <= 0) {
        return Error("window has no size yet");
    }
    return s;
}

void Win32MainWindow::restore_state(const WindowState& s) {
    // Decorations are only ever removed here, never added. The style becomes the undecorated one
    // that style_for builds, and m_style is updated first so that outer_for measures the new
    // frame. SWP_FRAMECHANGED below makes the system apply it.
    if (!s.decorated && (m_style & WS_CAPTION) == WS_CAPTION) {
        m_style = (m_style & ~static_cast<DWORD>(WS_OVERLAPPEDWINDOW)) | WS_POPUP | WS_SYSMENU |
                  WS_MINIMIZEBOX;
        SetWindowLongPtrW(m_hwnd, GWL_STYLE, static_cast<LONG_PTR>(m_style));
    }
    const SIZE outer = outer_for(
        SIZE{std::max<LONG>(s.width, m_min_inner.cx), std::max<LONG>(s.height, m_min_inner.cy)});
    // A position off every current monitor (one unplugged, a smaller screen) would
    // open the only window where nobody can reach it: the system places it then,
    // with the saved size.
    UINT move = SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED;
    if (!position_is_reachable(s, monitor_areas())) {
        move |= SWP_NOMOVE;
    }
    SetWindowPos(m_hwnd, nullptr, s.x, s.y, outer.cx, outer.cy, move);
    // Recorded for show_if_visible in case the window has not been shown yet. A window already
    // visible gets the state at once below.
    m_start_visible = s.visible;
    m_start_maximized = s.maximized;
    if (IsWindowVisible(m_hwnd)) {
        ShowWindow(m_hwnd, !s.visible ? SW_HIDE : s.maximized ? SW_MAXIMIZE : SW_RESTORE);
    }
}

void Win32MainWindow::show_message(DialogKind kind, DialogButtons buttons, const std::string& title,
                                   const std::string& message, std::function<void(bool)> done) {
    // done receives true only for OK or Yes. Cancel, No and a failed box (MessageBoxW returns 0)
    // give false.
    UINT type = kind == DialogKind::Error     ? MB_ICONERROR
                : kind == DialogKind::Warning ? MB_ICONWARNING
                                              : MB_ICONINFORMATION;
    type |= buttons == DialogButtons::YesNo      ? MB_YESNO
            : buttons == DialogButtons::OkCancel ? MB_OKCANCEL
                                                 : MB_OK;
    // MessageBox runs a loop of its own until the user closes it: not inside the
    // web view's event that brought the call, from the main loop instead.
    Shell::post_to_main([owner = m_hwnd, type, title = windows::to_utf16(title),
                         message = windows::to_utf16(message), done = std::move(done)] {
        // The window may be destroyed before the posted task runs, so a dead owner falls back to
        // an ownerless box. The texts were converted to UTF-16 and captured by value at posting
        // time.
        const int choice = MessageBoxW(IsWindow(owner) ? owner : nullptr, message.c_str(),
                                       title.c_str(), type | MB_SETFOREGROUND);
        done(choice == IDOK || choice == IDYES);
    });
}

}  // namespace tarvio::shell::win
