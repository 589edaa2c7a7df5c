// The shell's home on Windows: one Win32 window with a WebView2 controller in it.
// The page is served from the compiled-in asset table under our own scheme
// (tarvio://localhost, registered as a secure scheme with an authority, so the
// page has the same origin as on Linux); calls come as web messages and answers
// and events go back as web messages of JSON (shell/bridge.h).
//
// WebView2 is reached through its loader, WebView2Loader.dll beside the program,
// loaded when the window is made: without the loader or the runtime the start
// fails with the shell's error, which the program reports before it ends (101).
#include "shell/shell.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <deque>
#include <mutex>
#include <thread>

#include "WebView2.h"
#include "common/log.h"
#include "shell/core_plugins.h"
#include "shell/windows/com.h"
#include "shell/windows/win32_window.h"

namespace tarvio::shell {
namespace {

using win::ComPtr;

// The dispatch window's message for posted work. Its LPARAM is a heap-allocated std::function,
// which the receiving procedure takes over and deletes after running it.
constexpr UINT kRunPosted = WM_APP + 1;
constexpr const wchar_t* kWindowClass = L"TarvioPrinterWindow";
constexpr const wchar_t* kDispatchClass = L"TarvioPrinterDispatch";
// Loaded by bare name, but load_webview2_loader restricts the search to the program's own folder.
constexpr const wchar_t* kLoaderDll = L"WebView2Loader.dll";

// The main thread's queue of work from other threads: a message-only window,
// whose messages also run while a message box's own loop runs. Work posted before
// it exists waits for it.
struct Dispatch {
    // Guards hwnd and early. post_to_main and start_dispatch run on different threads and meet
    // only here.
    std::mutex mutex;
    HWND hwnd = nullptr;  // guarded by mutex
    DWORD thread = 0;     // the main thread, once the window exists
    // Owning raw pointers to work posted before the window existed. start_dispatch posts each one
    // once, in arrival order, then clears the list.
    std::deque<std::function<void()>*> early;
};

// A function-local static, so the queue exists on first use from any thread, even before
// start_dispatch. Its initialisation is thread-safe by the language's rules.
Dispatch& dispatch() {
    static Dispatch d;
    return d;
}

LRESULT CALLBACK dispatch_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kRunPosted) {
        // The unique_ptr takes ownership of the posted function, so it is deleted right after it
        // runs.
        std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lparam));
        (*fn)();
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Must run on the main thread. A window's messages are dispatched by the thread that created it,
// and post_to_main runs work inline when called on the recorded thread. HWND_MESSAGE makes a
// window that is never shown and only receives messages.
Expected<void> start_dispatch() {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = dispatch_procedure;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = kDispatchClass;
    RegisterClassExW(&cls);
    HWND hwnd = CreateWindowExW(0, kDispatchClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    if (hwnd == nullptr) {
        return Error(win::hresult_text(HRESULT_FROM_WIN32(GetLastError())))
            .context("creating the main thread's queue");
    }
    Dispatch& d = dispatch();
    std::lock_guard lock(d.mutex);
    d.hwnd = hwnd;
    d.thread = GetCurrentThreadId();
    // Posting while still holding the lock keeps early work ahead of any new post_to_main call,
    // which waits on the same mutex.
    for (auto* fn : d.early) {
        PostMessageW(hwnd, kRunPosted, 0, reinterpret_cast<LPARAM>(fn));
    }
    d.early.clear();
    return {};
}

// The page as the answers see it: the web view while it lives, only ever touched
// on the main thread.
class WebView2Page final : public PageChannel, public std::enable_shared_from_this<WebView2Page> {
public:
    // Set once the controller exists. detach runs on WM_DESTROY, so later replies find no view and
    // are dropped.
    void attach(ComPtr<ICoreWebView2> view) { m_view = std::move(view); }
    void detach() { m_view.Reset(); }

    void reply(std::int64_t id, bool ok, const nlohmann::json& value) override {
        post(reply_message(id, ok, value));
    }
    void event(const std::string& event, const nlohmann::json& payload) override {
        post(event_message(event, payload));
    }

private:
    // Converts to UTF-16 on the caller's thread, then does the actual post on the main thread.
    // shared_from_this keeps the page alive until the queued work runs, so a WebView2Page must be
    // owned by a shared_ptr, as Impl::page is.
    void post(std::string json) {
        auto text = std::make_shared<std::wstring>(windows::to_utf16(json));
        Shell::post_to_main([self = shared_from_this(), text] {
            // The view may have been detached between posting and running. In that case the
            // message is lost.
            if (self->m_view) {
                self->m_view->PostWebMessageAsJson(text->c_str());
            }
        });
    }

    ComPtr<ICoreWebView2> m_view;
};

// One custom scheme, as the environment options hand it to the runtime.
class SchemeRegistration final : public win::ComObject<ICoreWebView2CustomSchemeRegistration> {
public:
    // Made with one reference, which EnvironmentOptions adopts through Attach.
    explicit SchemeRegistration(std::wstring name) : m_name(std::move(name)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (IsEqualIID(riid, IID_IUnknown) ||
            IsEqualIID(riid, IID_ICoreWebView2CustomSchemeRegistration)) {
            return give(static_cast<ICoreWebView2CustomSchemeRegistration*>(this), out);
        }
        return refuse(out);
    }
    // Returns a CoTaskMem copy that the runtime frees. A failed allocation is reported as
    // E_OUTOFMEMORY.
    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
        *name = win::co_copy(m_name);
        return *name ? S_OK : E_OUTOFMEMORY;
    }
    // Secure like https: the page's fetch to the service and its storage work.
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
        *secure = TRUE;
        return S_OK;
    }
    // Every setter refuses with E_NOTIMPL, so the registration stays exactly as built.
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
    // No other origin may load our pages or assets.
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
        *count = 0;
        *origins = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
    // tarvio://localhost: the host is part of the origin, as on Linux.
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* has) override {
        *has = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

private:
    std::wstring m_name;
};

// The environment's options: the browser version the headers were made for, and
// our scheme.
class EnvironmentOptions final
    : public win::ComObject<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
public:
    // Attach adopts the one reference the new object is made with, so no extra AddRef is needed
    // and none leaks.
    explicit EnvironmentOptions(std::wstring scheme) {
        m_scheme.Attach(new SchemeRegistration(std::move(scheme)));
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (IsEqualIID(riid, IID_IUnknown) ||
            IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions)) {
            return give(static_cast<ICoreWebView2EnvironmentOptions*>(this), out);
        }
        if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4)) {
            return give(static_cast<ICoreWebView2EnvironmentOptions4*>(this), out);
        }
        return refuse(out);
    }

    // An empty string means no extra browser switches. get_Language likewise hands out an empty
    // string.
    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return give_text(L"", value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give_text(L"", value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        // TARVIO_WEBVIEW2_TARGET_VERSION is a build-time macro. Its text goes to the runtime as
        // the target version.
        return give_text(TARVIO_WEBVIEW2_TARGET_VERSION, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
        UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
        // A one-element array from CoTaskMemAlloc. The caller owns both the array and the
        // reference added below, and frees them by COM's rules.
        auto* list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
            CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
        if (list == nullptr) {
            return E_OUTOFMEMORY;
        }
        list[0] = m_scheme.Get();
        list[0]->AddRef();
        *count = 1;
        *registrations = list;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
        return E_NOTIMPL;
    }

private:
    static HRESULT give_text(std::wstring_view text, LPWSTR* out) {
        *out = win::co_copy(text);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    ComPtr<ICoreWebView2CustomSchemeRegistration> m_scheme;
};

using CreateEnvironmentFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

struct Loader {
    CreateEnvironmentFn create_environment;
};

// The loader, from the program's own folder only.
Expected<Loader> load_webview2_loader() {
    // LOAD_LIBRARY_SEARCH_APPLICATION_DIR searches only the program's folder. The module is never
    // freed, so create_environment stays valid for the life of the process.
    HMODULE loader = LoadLibraryExW(kLoaderDll, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    if (loader == nullptr) {
        return Error(win::hresult_text(HRESULT_FROM_WIN32(GetLastError())))
            .context("loading WebView2Loader.dll");
    }
    // GetProcAddress returns FARPROC. The round trip through void* converts it to the typed
    // function pointer.
    auto* fn = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(
        GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (fn == nullptr) {
        return Error("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
    }
    return Loader{fn};
}

// The web view's profile (the page's storage, the runtime's caches) under the
// local application-data folder, beside the log.
Expected<std::wstring> user_data_folder(std::string_view identifier) {
    PWSTR local = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local);
    if (FAILED(hr)) {
        // SHGetKnownFolderPath may set the pointer even when it fails, so the pointer is freed on
        // this path too.
        CoTaskMemFree(local);
        return Error(win::hresult_text(hr)).context("finding the local application-data folder");
    }
    // For example, "{local app data}\{identifier}\EBWebView". The identifier is converted to
    // UTF-16 first.
    std::wstring folder =
        std::wstring(local) + L"\\" + windows::to_utf16(identifier) + L"\\EBWebView";
    CoTaskMemFree(local);
    return folder;
}

// Returns nullptr unless rgba holds exactly width × height × 4 bytes; a 32×32 icon needs 4096. Red
// and blue are swapped in each pixel because a 32-bit bitmap stores BGRA. CreateIconIndirect
// copies both bitmaps, so they are deleted here in every case.
HICON icon_of(const context::Icon& icon) {
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
        return nullptr;
    }
    std::vector<unsigned char> bgra(icon.rgba.begin(), icon.rgba.end());
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
        std::swap(bgra[i], bgra[i + 2]);
    }
    HBITMAP color = CreateBitmap(icon.width, icon.height, 1, 32, bgra.data());
    HBITMAP mask = CreateBitmap(icon.width, icon.height, 1, 1, nullptr);
    // The fields are: an icon rather than a cursor, hotspot 0,0, the mask, then the colour bitmap.
    ICONINFO info{TRUE, 0, 0, mask, color};
    HICON hicon = (color && mask) ? CreateIconIndirect(&info) : nullptr;
    DeleteObject(color);
    DeleteObject(mask);
    return hicon;
}

}  // namespace

// State owned by Shell on Windows. The three COM pointers are filled in asynchronously by the
// creation callbacks and emptied on WM_DESTROY.
struct Shell::Impl {
    // Runs m_setup beside the message loop. run joins it after the loop ends.
    std::thread setup;
    std::unique_ptr<win::Win32MainWindow> window;
    std::shared_ptr<WebView2Page> page = std::make_shared<WebView2Page>();
    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> view;
    // Set by ShellCallbacks::fail; the first error wins. run returns it after the loop ends.
    std::optional<Error> failure;  // the web view could not be made
    HICON icon = nullptr;

    ~Impl() {
        if (icon != nullptr) {
            DestroyIcon(icon);
        }
    }
};

// Win32 and WebView2 callbacks, with access to the shell.
struct ShellCallbacks {
    // WM_NCCREATE stores the create parameter, the Shell* that run passes to
    // Win32MainWindow::create, in GWLP_USERDATA. Messages that arrive before it, such as the first
    // WM_GETMINMAXINFO, find no shell and go to DefWindowProcW.
    static LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam,
                                             LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* shell = reinterpret_cast<Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (shell == nullptr) {
            return DefWindowProcW(hwnd, message, wparam, lparam);
        }
        Shell::Impl& impl = *shell->m_impl;
        switch (message) {
            case WM_GETMINMAXINFO:
                // impl.window is still unset while create is running, yet size messages already
                // arrive. Each case therefore tests the member it needs.
                if (impl.window) {
                    impl.window->limit(*reinterpret_cast<MINMAXINFO*>(lparam));
                }
                return 0;
            case WM_SIZE:
                // Until the controller exists, resizing changes nothing. controller_created sets
                // the bounds itself once the controller is ready.
                if (impl.controller) {
                    RECT bounds{};
                    GetClientRect(hwnd, &bounds);
                    impl.controller->put_Bounds(bounds);
                }
                return 0;
            case WM_MOVE:
                if (impl.controller) {
                    impl.controller->NotifyParentWindowPositionChanged();
                }
                return 0;
            case WM_SETFOCUS:
                if (impl.controller) {
                    impl.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
                }
                return 0;
            // notify_exiting runs first, while the window still exists, and only then is it
            // destroyed.
            case WM_CLOSE:
                shell->notify_exiting();
                DestroyWindow(hwnd);
                return 0;
            // Detaches the page first so that queued replies stop reaching the view. The
            // controller is closed and every reference released before PostQuitMessage ends the
            // loop in run.
            case WM_DESTROY:
                impl.page->detach();
                if (impl.controller) {
                    impl.controller->Close();
                }
                impl.controller.Reset();
                impl.view.Reset();
                if (impl.window) {
                    impl.window->forget();
                }
                PostQuitMessage(0);
                return 0;
            default:
                return DefWindowProcW(hwnd, message, wparam, lparam);
        }
    }

    // The environment failed, or the controller: the start fails with it.
    static void fail(Shell& shell, Error error) {
        // Records only the first error. Destroying the window leads through WM_DESTROY to
        // PostQuitMessage. With no window, quit is posted directly. Either way run's loop ends and
        // run returns this error.
        if (!shell.m_impl->failure) {
            shell.m_impl->failure = std::move(error);
        }
        if (shell.m_impl->window && shell.m_impl->window->hwnd()) {
            DestroyWindow(shell.m_impl->window->hwnd());
        } else {
            PostQuitMessage(0);
        }
    }

    // Always returns S_OK, because a failure is handled here through fail. The lambda captures the
    // Shell by reference, which relies on the Shell outliving the message loop that delivers this
    // callback.
    static HRESULT environment_created(Shell& shell, HRESULT result,
                                       ICoreWebView2Environment* environment) {
        if (FAILED(result) || environment == nullptr) {
            fail(shell,
                 Error(win::hresult_text(result)).context("creating the WebView2 environment"));
            return S_OK;
        }
        // Kept for serve_asset, which builds its responses through the environment.
        shell.m_impl->environment = environment;
        const HWND hwnd = shell.m_impl->window ? shell.m_impl->window->hwnd() : nullptr;
        if (hwnd == nullptr) {
            // The window was closed before the environment arrived, so there is nothing to host a
            // controller.
            return S_OK;  // closed meanwhile
        }
        // The ComPtr from Handler::make is a temporary that lives until the end of the call. The
        // runtime gets the raw pointer and holds its own reference while the creation is pending.
        const HRESULT hr = environment->CreateCoreWebView2Controller(
            hwnd, win::Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                               IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::
                      make([&shell](HRESULT r, ICoreWebView2Controller* controller) {
                          return controller_created(shell, r, controller);
                      }).Get());
        if (FAILED(hr)) {
            fail(shell, Error(win::hresult_text(hr)).context("creating the WebView2 controller"));
        }
        return S_OK;
    }

    static HRESULT controller_created(Shell& shell, HRESULT result,
                                      ICoreWebView2Controller* controller) {
        if (FAILED(result) || controller == nullptr) {
            fail(shell,
                 Error(win::hresult_text(result)).context("creating the WebView2 controller"));
            return S_OK;
        }
        Shell::Impl& impl = *shell.m_impl;
        // The window closed while the controller was being made. The controller is closed, and no
        // reference is kept.
        if (!impl.window || impl.window->hwnd() == nullptr) {
            controller->Close();  // closed meanwhile
            return S_OK;
        }
        impl.controller = controller;
        controller->get_CoreWebView2(&impl.view);
        if (!impl.view) {
            fail(shell, Error("the WebView2 controller has no web view"));
            return S_OK;
        }
        // Configuration runs before the view is shown and navigated, so the asset filter, message
        // handler and navigation guard are in place for the very first request.
        if (auto configured = configure(shell); !configured) {
            fail(shell, std::move(configured).error());
            return S_OK;
        }
        RECT bounds{};
        GetClientRect(impl.window->hwnd(), &bounds);
        controller->put_Bounds(bounds);
        controller->put_IsVisible(TRUE);
        impl.page->attach(impl.view);
        // Navigates to the configured URL. Requests on the page scheme are then answered by
        // serve_asset.
        impl.view->Navigate(windows::to_utf16(shell.m_ctx.window.url).c_str());
        return S_OK;
    }

    // Turns a failed HRESULT into an Error with `step` as its context. TRY then returns it from
    // configure.
    static Expected<void> check(HRESULT hr, const char* step) {
        if (FAILED(hr)) {
            return Error(win::hresult_text(hr)).context(step);
        }
        return {};
    }

    // Settings, the asset scheme, the message channel, the navigation guard.
    static Expected<void> configure(Shell& shell) {
        Shell::Impl& impl = *shell.m_impl;
        ICoreWebView2* view = impl.view.Get();
        ComPtr<ICoreWebView2Settings> settings;
        TRY(check(view->get_Settings(&settings), "reading the web view's settings"));
        const context::WindowConfig& config = shell.m_ctx.window;
        // Only devtools depends on the configuration. The other settings are fixed.
        settings->put_AreDevToolsEnabled(config.devtools ? TRUE : FALSE);
        settings->put_IsScriptEnabled(TRUE);
        settings->put_IsWebMessageEnabled(TRUE);
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        // The page has its own; the runtime's would offer "Inspect".
        settings->put_AreDefaultContextMenusEnabled(FALSE);

        // One token is reused for every handler, since none is ever removed. The handlers last as
        // long as the view.
        EventRegistrationToken token{};
        const std::wstring filter = windows::to_utf16(std::string(context::kPageScheme) + "://*");
        TRY(check(view->AddWebResourceRequestedFilter(filter.c_str(),
                                                      COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
                  "serving the page"));
        TRY(check(view->add_WebResourceRequested(
                      win::Handler<ICoreWebView2WebResourceRequestedEventHandler,
                                   IID_ICoreWebView2WebResourceRequestedEventHandler>::
                          make([&shell](ICoreWebView2*,
                                        ICoreWebView2WebResourceRequestedEventArgs* args) {
                              return serve_asset(shell, args);
                          }).Get(),
                      &token),
                  "serving the page"));
        TRY(check(
            view->add_WebMessageReceived(
                win::Handler<ICoreWebView2WebMessageReceivedEventHandler,
                             IID_ICoreWebView2WebMessageReceivedEventHandler>::
                    make([&shell](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                        return on_message(shell, args);
                    }).Get(),
                &token),
            "listening to the page"));
        TRY(check(
            view->add_NavigationStarting(
                win::Handler<ICoreWebView2NavigationStartingEventHandler,
                             IID_ICoreWebView2NavigationStartingEventHandler>::
                    make([&shell](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                        win::CoText uri;
                        args->get_Uri(uri.put());
                        // Any navigation whose origin differs from the local origin is cancelled.
                        // A URL such as one under the local origin with another path passes,
                        // because only origins are compared.
                        if (origin_of(uri.utf8()) != shell.m_ctx.local_origin) {
                            args->put_Cancel(TRUE);
                        }
                        return S_OK;
                    }).Get(),
                &token),
            "guarding the page's navigation"));
        TRY(check(view->add_NewWindowRequested(
                      win::Handler<ICoreWebView2NewWindowRequestedEventHandler,
                                   IID_ICoreWebView2NewWindowRequestedEventHandler>::
                          make([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                              // Marking the request handled without supplying a new window drops
                              // it.
                              args->put_Handled(TRUE);  // no pop-up windows
                              return S_OK;
                          }).Get(),
                      &token),
                  "guarding the page's navigation"));
        TRY(check(
            view->add_ProcessFailed(
                win::Handler<ICoreWebView2ProcessFailedEventHandler,
                             IID_ICoreWebView2ProcessFailedEventHandler>::
                    make([](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
                        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                        args->get_ProcessFailedKind(&kind);
                        // A renderer that hangs or exits gets the page reloaded. Every other kind
                        // of failure is left alone.
                        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE ||
                            kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
                            sender->Reload();
                        }
                        return S_OK;
                    }).Get(),
                &token),
            "watching the page's process"));
        return {};
    }

    static HRESULT on_message(Shell& shell, ICoreWebView2WebMessageReceivedEventArgs* args) {
        win::CoText source;
        // The sender's origin is passed to receive together with the text.
        args->get_Source(source.put());
        win::CoText text;
        // A message that is not a text (the page posts JSON texts) is dropped.
        if (FAILED(args->TryGetWebMessageAsString(text.put()))) {
            return S_OK;
        }
        shell.receive(text.utf8(), origin_of(source.utf8()));
        return S_OK;
    }

    // Only URLs whose origin equals the local origin are looked up. Any other URL, an unknown path
    // or a failed decompression is answered 404. A request without a readable URI gets no
    // response.
    static HRESULT serve_asset(Shell& shell, ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        args->get_Request(&request);
        win::CoText uri;
        if (!request || FAILED(request->get_Uri(uri.put()))) {
            return S_OK;
        }
        const std::string url = uri.utf8();
        const context::AssetEntry* asset = nullptr;
        if (origin_of(url) == shell.m_ctx.local_origin) {
            asset = context::lookup_asset(shell.m_ctx.assets, path_of(url));
        }
        auto bytes = asset ? context::decompress_asset(*asset)
                           : Expected<std::string>(Error("no such asset"));
        ComPtr<ICoreWebView2WebResourceResponse> response;
        if (!bytes) {
            shell.m_impl->environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"",
                                                                 &response);
        } else {
            ComPtr<IStream> stream;
            // The stream wraps a copy of the decompressed bytes and is handed to the runtime as
            // the response body.
            stream.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes->data()),
                                            static_cast<UINT>(bytes->size())));
            const std::wstring headers =
                L"Content-Type: " + windows::to_utf16(std::string(asset->content_type));
            shell.m_impl->environment->CreateWebResourceResponse(stream.Get(), 200, L"OK",
                                                                 headers.c_str(), &response);
        }
        if (response) {
            args->put_Response(response.Get());
        }
        return S_OK;
    }

    // The path of a URL: from the first "/" after the authority to the query.
    static std::string path_of(std::string_view url) {
        const auto sep = url.find("://");
        std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) {
            return "/";
        }
        rest.remove_prefix(slash);
        return std::string(rest.substr(0, rest.find_first_of("?#")));
    }
};

Shell::Shell(context::AppContext ctx, Env env)
    : m_ctx(std::move(ctx)),
      m_env(std::move(env)),
      m_core(make_core_plugins()),
      m_impl(std::make_unique<Impl>()) {}

Shell::~Shell() = default;

// Null until the window is made, and once its handle is gone.
Window* Shell::main_window() const {
    return m_impl->window && m_impl->window->hwnd() ? m_impl->window.get() : nullptr;
}

// On the main thread, once the queue exists, the work runs at once, ahead of anything already
// queued. From other threads it is posted. Before start_dispatch it is held in early, even when
// called from the main thread.
void Shell::post_to_main(std::function<void()> fn) {
    Dispatch& d = dispatch();
    std::unique_lock lock(d.mutex);
    if (d.hwnd != nullptr && GetCurrentThreadId() == d.thread) {
        lock.unlock();
        fn();
        return;
    }
    auto* posted = new std::function<void()>(std::move(fn));
    if (d.hwnd == nullptr) {
        d.early.push_back(posted);
    } else if (!PostMessageW(d.hwnd, kRunPosted, 0, reinterpret_cast<LPARAM>(posted))) {
        // Otherwise the posted function would never run and never be freed.
        delete posted;  // the queue is gone: the process is ending
    }
}

// Descriptors are never watched here. The returned stopper does nothing.
std::function<void()> Shell::watch_readable(int, std::function<void()>) {
    return [] {};
}

Expected<int> Shell::run(const std::vector<std::string>& args) {
    m_args = args;
    // A plug-in may end the program with success before any window or COM setup.
    if (TRY(set_up_plugins()) == Plugin::Next::ExitSuccess) {
        return 0;
    }
    // WebView2 requires a single-threaded COM apartment on the thread that owns its window.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) {
        return Error(win::hresult_text(com)).context("starting COM");
    }
    // Started before the window and the setup thread, so work posted from the setup thread reaches
    // the queue instead of piling up in early.
    TRY(start_dispatch());
    const Loader loader = TRY(load_webview2_loader());
    const std::wstring data_folder = TRY(user_data_folder(m_ctx.identifier));

    // May be null when the icon's data has the wrong size. The class then has no icon of its own.
    m_impl->icon = icon_of(m_ctx.default_icon);
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = ShellCallbacks::window_procedure;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.hIcon = m_impl->icon;
    cls.hIconSm = m_impl->icon;
    cls.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    cls.lpszClassName = kWindowClass;
    if (RegisterClassExW(&cls) == 0) {
        return Error(win::hresult_text(HRESULT_FROM_WIN32(GetLastError())))
            .context("registering the window class");
    }
    // `this` becomes the window's create parameter, which window_procedure reads back on
    // WM_NCCREATE.
    m_impl->window = TRY(win::Win32MainWindow::create(m_ctx.window, kWindowClass, this));
    // From here on, replies and events go through WebView2Page, which queues them until the view
    // exists.
    m_page = m_impl->page;
    notify_window_created();

    // Creation is asynchronous, and environment_created continues it. The lambda, called on the
    // spot, builds the options; the runtime holds its own references to them and to the handler.
    const HRESULT started = loader.create_environment(
        nullptr, data_folder.c_str(),
        [&] {
            ComPtr<ICoreWebView2EnvironmentOptions> options;
            options.Attach(new EnvironmentOptions(windows::to_utf16(context::kPageScheme)));
            return options;
        }()
            .Get(),
        win::Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                     IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::
            make([this](HRESULT result, ICoreWebView2Environment* environment) {
                return ShellCallbacks::environment_created(*this, result, environment);
            }).Get());
    // A synchronous failure, such as a missing runtime, drops the window and ends the start with
    // this error.
    if (FAILED(started)) {
        m_impl->window.reset();
        return Error(win::hresult_text(started))
            .context("creating the WebView2 environment (is the WebView2 runtime installed?)");
    }
    m_impl->window->show_if_visible();

    // The program's own set-up runs beside the web view's start, as on Linux; the
    // page's calls wait until it is done.
    if (m_setup) {
        // The Dispatcher that m_setup returns is wrapped in a shared_ptr so the lambda posted to
        // the main thread can be copied. become_ready always runs on the main thread.
        m_impl->setup = std::thread([this] {
            set_thread_name(kMainThreadName);
            auto dispatcher = std::make_shared<Dispatcher>(m_setup(*this));
            post_to_main([this, dispatcher] { become_ready(std::move(*dispatcher)); });
        });
    } else {
        become_ready(nullptr);
    }

    MSG message;
    // GetMessageW returns 0 on WM_QUIT and -1 on error. Both end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (m_impl->setup.joinable()) {
        m_impl->setup.join();
    }
    m_impl->window.reset();
    // A failure of the web view is returned instead of 0, and run_last_work is then skipped.
    if (m_impl->failure) {
        return std::move(*m_impl->failure);
    }
    run_last_work();
    return 0;
}

}  // namespace tarvio::shell
