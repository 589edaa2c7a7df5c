// The shell's home on Linux: one GTK window with a WebKit view that serves the
// page from the compiled-in asset table under our own URI scheme. The only code,
// with posix/window.cpp, that touches GTK and WebKit.
#include "shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "common/log.h"
#include "shell/core_plugins.h"
#include "shell/posix/gtk_window.h"

namespace tarvio::shell {
namespace {

constexpr double kMemoryPollSeconds = 300;

// The page as the answers see it: a weak reference, so an answer that arrives
// after the window is gone finds nothing to evaluate in.
class WebKitPage final : public PageChannel, public std::enable_shared_from_this<WebKitPage> {
public:
    explicit WebKitPage(WebKitWebView* view) { g_weak_ref_init(&m_ref, view); }
    ~WebKitPage() override { g_weak_ref_clear(&m_ref); }
    WebKitPage(const WebKitPage&) = delete;
    WebKitPage& operator=(const WebKitPage&) = delete;

    void reply(std::int64_t id, bool ok, const nlohmann::json& value) override {
        post(reply_script(id, ok, value));
    }
    void event(const std::string& event, const nlohmann::json& payload) override {
        post(event_script(event, payload));
    }

private:
    void post(std::string script) {
        auto text = std::make_shared<std::string>(std::move(script));
        Shell::post_to_main([self = shared_from_this(), text] { self->evaluate(*text); });
    }

    // Main thread only.
    void evaluate(const std::string& script) {
        auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&m_ref));
        if (view == nullptr) {
            return;
        }
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, "tarvio-wire",
                                            nullptr, nullptr, nullptr);
        g_object_unref(view);
    }

    GWeakRef m_ref;
};

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

bool sandbox_supported() {
    // WebKit's sandbox runs the web process under bubblewrap; without it the web
    // process could not start at all.
    gchar* bwrap = g_find_program_in_path("bwrap");
    const bool found = bwrap != nullptr;
    g_free(bwrap);
    return found;
}

}  // namespace

struct Shell::Impl {
    std::thread setup;
    Dispatcher setup_result;  // from the set-up thread, for on_setup_done
    guint setup_done = 0;     // its source, once the set-up has returned
    std::unique_ptr<GtkMainWindow> window;
    WebKitWebView* view = nullptr;
};

// GTK and WebKit callbacks, with access to the shell.
struct ShellCallbacks {
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer data) {
        auto& shell = *static_cast<Shell*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value) || shell.m_impl->view == nullptr) {
            return;
        }
        gchar* text = jsc_value_to_string(value);
        const char* uri = webkit_web_view_get_uri(shell.m_impl->view);
        shell.receive(text, origin_of(uri ? uri : ""));
        g_free(text);
    }

    static gboolean on_setup_done(gpointer data) {
        auto& shell = *static_cast<Shell*>(data);
        shell.become_ready(std::move(shell.m_impl->setup_result));
        return G_SOURCE_REMOVE;
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto& shell = *static_cast<Shell*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const context::AssetEntry* asset = nullptr;
        if (origin_of(uri ? uri : "") == shell.m_ctx.local_origin) {
            const char* path = webkit_uri_scheme_request_get_path(request);
            asset = context::lookup_asset(shell.m_ctx.assets, path ? path : "");
        }
        auto bytes = asset ? context::decompress_asset(*asset)
                           : Expected<std::string>(Error("no such asset"));
        if (!bytes) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s",
                                        bytes.error().display().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto* owned = new std::string(std::move(*bytes));
        GBytes* gbytes = g_bytes_new_with_free_func(
            owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
            owned);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
        const std::string type(asset->content_type);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(gbytes);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto& shell = *static_cast<Shell*>(data);
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                WebKitNavigationAction* action =
                    webkit_navigation_policy_decision_get_navigation_action(
                        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                const char* uri =
                    webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                if (origin_of(uri ? uri : "") == shell.m_ctx.local_origin) {
                    webkit_policy_decision_use(decision);
                } else {
                    webkit_policy_decision_ignore(decision);
                }
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                webkit_policy_decision_ignore(decision);  // no pop-up windows
                return TRUE;
            default:
                return FALSE;
        }
    }

    static void on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason, gpointer) {
        if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
            webkit_web_view_reload(view);
        }
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<Shell*>(data)->notify_exiting();
        return FALSE;  // go on and destroy the window
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto& shell = *static_cast<Shell*>(data);
        shell.m_impl->window.reset();
        shell.m_impl->view = nullptr;
        gtk_main_quit();
    }
};

namespace {

// The window's icon until the page gives one.
void set_default_icon(const context::Icon& icon) {
    if (icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                     icon.height, icon.width * 4, nullptr, nullptr);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }
}

// WebKit's context: the page's storage in our folders, the page's scheme.
WebKitWebContext* make_web_context(Shell& shell) {
    // The page's storage (its language choice) lives with our data, not in
    // WebKit's folder shared by every application.
    auto data = desktop::data_dir(shell.env(), shell.context().identifier);
    auto cache = desktop::cache_dir(shell.env(), shell.context().identifier);
    // WebKit makes its folders in these with the process umask as soon as the view
    // exists, so ours must be private before that: the data folder holds the
    // device token. A folder that cannot be made shows up as the store's failure;
    // WebKit then keeps the page's storage in memory, since its processes cannot
    // start with a folder that is not there.
    bool folders = data && cache;
    for (const auto* dir : {&data, &cache}) {
        if (*dir && !desktop::create_private_dir(**dir)) {
            folders = false;
        }
    }
    WebKitWebsiteDataManager* data_manager =
        folders ? webkit_website_data_manager_new(
                      "base-data-directory", (*data / "webview").c_str(), "base-cache-directory",
                      (*cache / "webview").c_str(), nullptr)
                : webkit_website_data_manager_new_ephemeral();
    // The web process measures its own memory every 30 s by default, reading all of
    // /proc/self/smaps; the page is small and mostly idle, so every 5 minutes will do.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
    auto* web_context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                        data_manager, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(data_manager);
    if (sandbox_supported()) {
        webkit_web_context_set_sandbox_enabled(web_context, TRUE);
    }
    const std::string scheme(context::kPageScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(),
                                           ShellCallbacks::on_scheme_request, &shell, nullptr);
    return web_context;
}

// The page's channel to the shell.
WebKitUserContentManager* make_content_manager(Shell& shell) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content,
                     (std::string("script-message-received::") + kMessageHandlerName).c_str(),
                     G_CALLBACK(ShellCallbacks::on_message), &shell);
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandlerName);
    return content;
}

WebKitSettings* make_settings(const context::WindowConfig& window) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, window.devtools);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    return settings;
}

}  // namespace

Shell::Shell(context::AppContext ctx, Env env)
    : m_ctx(std::move(ctx)),
      m_env(std::move(env)),
      m_core(make_core_plugins()),
      m_impl(std::make_unique<Impl>()) {}

Shell::~Shell() = default;

Window* Shell::main_window() const {
    return m_impl->window.get();
}

void Shell::post_to_main(std::function<void()> fn) {
    // Not g_main_context_invoke: while no loop runs (at start, at the end) it would
    // take the free context and run `fn` on the calling thread.
    if (g_main_context_is_owner(g_main_context_default())) {
        fn();
        return;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                    free_posted);
}

std::function<void()> Shell::watch_readable(int fd, std::function<void()> ready) {
    auto* fn = new std::function<void()>(std::move(ready));
    const guint source = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd, G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_CONTINUE;
        },
        fn, free_posted);
    return [source] { g_source_remove(source); };
}

Expected<int> Shell::run(const std::vector<std::string>& args) {
    m_args = args;
    if (TRY(set_up_plugins()) == Plugin::Next::ExitSuccess) {
        return 0;
    }

    if (!gtk_init_check(nullptr, nullptr)) {
        return Error("cannot open the display (is DISPLAY set?)").context("starting GTK");
    }

    set_default_icon(m_ctx.default_icon);

    WebKitWebContext* web_context = make_web_context(*this);
    WebKitUserContentManager* content = make_content_manager(*this);
    WebKitSettings* settings = make_settings(m_ctx.window);

    m_impl->window = std::make_unique<GtkMainWindow>(m_ctx.window);
    GtkWindow* window = m_impl->window->gtk();

    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(web_context);
    g_object_unref(content);
    g_object_unref(settings);
    m_impl->view = WEBKIT_WEB_VIEW(view);
    m_page = std::make_shared<WebKitPage>(m_impl->view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy), this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(ShellCallbacks::on_web_process_terminated), this);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "delete-event", G_CALLBACK(ShellCallbacks::on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(ShellCallbacks::on_destroy), this);

    notify_window_created();
    webkit_web_view_load_uri(m_impl->view, m_ctx.window.url.c_str());
    gtk_widget_show(view);
    m_impl->window->show_if_visible();

    // The program's own set-up (its store, made on a first start) runs beside
    // WebKit's: WebKit's processes start up talking to the main thread, which must
    // not be busy meanwhile. The page's calls wait until it is done.
    if (m_setup) {
        m_impl->setup = std::thread([this] {
            // Its lines are the start's, as they were when it ran on the main thread.
            set_thread_name(kMainThreadName);
            m_impl->setup_result = m_setup(*this);
            m_impl->setup_done =
                g_idle_add_full(G_PRIORITY_DEFAULT, ShellCallbacks::on_setup_done, this, nullptr);
        });
    }
    // On every way out: the set-up uses this shell, and its answer must not reach
    // a shell that is gone.
    struct EndSetup {
        Shell& shell;
        ~EndSetup() {
            if (shell.m_impl->setup.joinable()) {
                shell.m_impl->setup.join();
            }
            if (!shell.m_ready && shell.m_impl->setup_done != 0) {
                g_source_remove(shell.m_impl->setup_done);
            }
        }
    } end_setup{*this};
    if (!m_setup) {
        become_ready(nullptr);
    }

    gtk_main();
    // The window is destroyed; make sure the display server has heard of it before
    // the last work, which may take seconds, begins.
    if (GdkDisplay* display = gdk_display_get_default()) {
        gdk_display_flush(display);
    }
    if (m_impl->setup.joinable()) {
        m_impl->setup.join();
    }
    run_last_work();
    return 0;
}

}  // namespace tarvio::shell
