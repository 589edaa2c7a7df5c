#include "shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "context/acl.h"
#include "shell/core_plugins.h"

namespace tarvio::shell {
namespace {

constexpr double kMemoryPollSeconds = 300;

// The page as the answers see it: a weak reference, so an answer that arrives
// after the window is gone finds nothing to evaluate in.
class PageRef {
public:
    explicit PageRef(WebKitWebView* view) { g_weak_ref_init(&m_ref, view); }
    ~PageRef() { g_weak_ref_clear(&m_ref); }
    PageRef(const PageRef&) = delete;
    PageRef& operator=(const PageRef&) = delete;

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

private:
    GWeakRef m_ref;
};

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

std::string plugin_name_of(std::string_view command, std::string_view* rest) {
    command.remove_prefix(context::kPluginPrefix.size());
    const auto bar = command.find('|');
    if (bar == std::string_view::npos) {
        *rest = {};
        return {};
    }
    *rest = command.substr(bar + 1);
    return std::string(command.substr(0, bar));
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
    Dispatcher dispatcher;
    bool ready = false;  // the setup hook has returned
    std::vector<WireCall> pending;
    std::thread setup;
    Dispatcher setup_result;  // from the set-up thread, for on_setup_done
    guint setup_done = 0;     // its source, once the set-up has returned
    std::shared_ptr<PageRef> page;
    std::vector<std::unique_ptr<Plugin>> core;
    bool start_visible = true;
    std::shared_ptr<Gate> page_started = std::make_shared<Gate>();
    std::mutex exit_mutex;
    std::vector<std::function<void()>> at_exit;  // guarded by exit_mutex
};

// GTK and WebKit callbacks, with access to the shell.
struct ShellCallbacks {
    static Answer make_answer(Shell& shell, std::int64_t id) {
        auto page = shell.m_impl->page;
        auto answered = std::make_shared<std::atomic<bool>>(false);
        return [page, id, answered](bool ok, nlohmann::json value) {
            if (answered->exchange(true)) {
                return;
            }
            auto script = std::make_shared<std::string>(reply_script(id, ok, value));
            Shell::post_to_main([page, script] { page->evaluate(*script); });
        };
    }

    static void deliver(Shell& shell, const WireCall& call) {
        const Answer answer = make_answer(shell, call.id);
        if (call.cmd.starts_with(context::kPluginPrefix)) {
            std::string_view command;
            const std::string plugin = plugin_name_of(call.cmd, &command);
            for (auto* list : {&shell.m_impl->core, &shell.m_plugins}) {
                for (auto& p : *list) {
                    if (p->name() == plugin && p->command(shell, command, call.args, answer)) {
                        return;
                    }
                }
            }
            answer(false, not_found_text(call.cmd));
            return;
        }
        if (!shell.m_impl->dispatcher || !shell.m_impl->dispatcher(call.cmd, call.args, answer)) {
            answer(false, not_found_text(call.cmd));
        }
    }

    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer data) {
        auto& shell = *static_cast<Shell*>(data);
        shell.m_impl->page_started->open();
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) {
            return;
        }
        gchar* text = jsc_value_to_string(value);
        std::int64_t id = 0;
        auto call = parse_call(text, &id);
        g_free(text);
        if (!call) {
            if (call.error().code() != kUnanswerable) {
                make_answer(shell, id)(false, call.error().display());
            }
            return;
        }
        const char* uri = webkit_web_view_get_uri(shell.m_view);
        const std::string origin = origin_of(uri ? uri : "");
        if (context::check_message(call->cmd, shell.m_ctx.window.label, origin) ==
            context::Verdict::Refused) {
            make_answer(shell, call->id)(false, context::acl_refusal_text(call->cmd));
            return;
        }
        if (!shell.m_impl->ready) {
            shell.m_impl->pending.push_back(std::move(*call));
            return;
        }
        deliver(shell, *call);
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
        auto& shell = *static_cast<Shell*>(data);
        for (auto& p : shell.m_plugins) {
            p->exiting(shell, shell.m_window);
        }
        return FALSE;  // go on and destroy the window
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto& shell = *static_cast<Shell*>(data);
        shell.m_window = nullptr;
        shell.m_view = nullptr;
        gtk_main_quit();
    }
};

namespace {

// Each plug-in's set-up in order, then each one's after-set-up; ExitSuccess when one
// ends the start (a second instance that handed over).
Expected<Plugin::Next> set_up_plugins(Shell& shell,
                                      const std::vector<std::unique_ptr<Plugin>>& plugins) {
    for (auto& plugin : plugins) {
        const Plugin::Next next = TRY(with_context(
            plugin->setup(shell), "setting up plug-in " + std::string(plugin->name())));
        if (next == Plugin::Next::ExitSuccess) {
            return Plugin::Next::ExitSuccess;
        }
    }
    for (auto& plugin : plugins) {
        TRY(with_context(plugin->after_setup(shell),
                         "setting up plug-in " + std::string(plugin->name())));
    }
    return Plugin::Next::Continue;
}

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
    auto data = data_dir(shell.env(), shell.context().identifier);
    auto cache = cache_dir(shell.env(), shell.context().identifier);
    // WebKit makes its folders in these with the process umask as soon as the view
    // exists, so ours must be private before that: the data folder holds the
    // device token. A folder that cannot be made shows up as the store's failure;
    // WebKit then keeps the page's storage in memory, since its processes cannot
    // start with a folder that is not there.
    bool folders = data && cache;
    for (const auto* dir : {&data, &cache}) {
        if (*dir && !create_private_dir(**dir)) {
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

// The work left for after the loop (an update's install), in the order it was given.
void run_last_work(std::mutex& mutex, std::vector<std::function<void()>>& at_exit) {
    std::vector<std::function<void()>> last_work;
    {
        std::lock_guard lock(mutex);
        last_work.swap(at_exit);
    }
    for (auto& fn : last_work) {
        fn();
    }
}

}  // namespace

Shell::Shell(context::AppContext ctx, Env env)
    : m_ctx(std::move(ctx)), m_env(std::move(env)), m_impl(std::make_unique<Impl>()) {
    m_impl->core = make_core_plugins();
}

Shell::~Shell() = default;

void Shell::add_plugin(std::unique_ptr<Plugin> plugin) {
    m_plugins.push_back(std::move(plugin));
}

void Shell::set_setup(SetupHook hook) {
    m_setup = std::move(hook);
}

std::shared_ptr<Gate> Shell::page_started() const {
    return m_impl->page_started;
}

void Shell::set_initially_visible(bool visible) {
    m_impl->start_visible = visible;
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

void Shell::at_exit(std::function<void()> fn) {
    std::lock_guard lock(m_impl->exit_mutex);
    m_impl->at_exit.push_back(std::move(fn));
}

void Shell::focus_main_window() {
    if (m_window != nullptr) {
        gtk_window_present(m_window);
    }
}

void Shell::emit(std::string_view event, std::string_view payload_json) {
    nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) {
        payload = nullptr;
    }
    emit_json(std::string(event), std::move(payload));
}

void Shell::emit_json(std::string event, nlohmann::json payload) {
    auto script = std::make_shared<std::string>(event_script(event, payload));
    post_to_main([this, script] {
        if (m_impl->page) {
            m_impl->page->evaluate(*script);
        }
    });
}

void Shell::become_ready(Dispatcher dispatcher) {
    m_impl->dispatcher = std::move(dispatcher);
    m_impl->ready = true;
    for (const WireCall& call : std::exchange(m_impl->pending, {})) {
        ShellCallbacks::deliver(*this, call);
    }
}

Expected<int> Shell::run(const std::vector<std::string>& args) {
    m_args = args;
    if (TRY(set_up_plugins(*this, m_plugins)) == Plugin::Next::ExitSuccess) {
        return 0;
    }

    if (!gtk_init_check(nullptr, nullptr)) {
        return Error("cannot open the display (is DISPLAY set?)").context("starting GTK");
    }

    set_default_icon(m_ctx.default_icon);

    WebKitWebContext* web_context = make_web_context(*this);
    WebKitUserContentManager* content = make_content_manager(*this);
    WebKitSettings* settings = make_settings(m_ctx.window);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    m_window = GTK_WINDOW(window);
    gtk_window_set_title(m_window, m_ctx.window.title.c_str());
    gtk_window_set_default_size(m_window, m_ctx.window.width, m_ctx.window.height);
    // Sets the minimum-size hint and keeps GTK itself from going smaller.
    gtk_widget_set_size_request(window, m_ctx.window.min_width, m_ctx.window.min_height);
    gtk_window_set_resizable(m_window, m_ctx.window.resizable);
    gtk_window_set_decorated(m_window, m_ctx.window.decorations);

    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(web_context);
    g_object_unref(content);
    g_object_unref(settings);
    m_view = WEBKIT_WEB_VIEW(view);
    m_impl->page = std::make_shared<PageRef>(m_view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy), this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(ShellCallbacks::on_web_process_terminated), this);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "delete-event", G_CALLBACK(ShellCallbacks::on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(ShellCallbacks::on_destroy), this);

    m_impl->start_visible = m_ctx.window.visible;
    for (auto& plugin : m_plugins) {
        plugin->window_created(*this, m_window);
    }
    webkit_web_view_load_uri(m_view, m_ctx.window.url.c_str());
    gtk_widget_show(view);
    if (m_impl->start_visible) {
        gtk_widget_show(window);
    }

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
        Impl& impl;
        ~EndSetup() {
            if (impl.setup.joinable()) {
                impl.setup.join();
            }
            if (!impl.ready && impl.setup_done != 0) {
                g_source_remove(impl.setup_done);
            }
        }
    } end_setup{*m_impl};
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
    run_last_work(m_impl->exit_mutex, m_impl->at_exit);
    return 0;
}

}  // namespace tarvio::shell
