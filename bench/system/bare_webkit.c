/* The reference for bench/system/measure: a bare GTK3 + WebKitGTK 4.1 program with
 * the same WebKit settings as tarvio-printer (environment, memory-pressure poll,
 * no hardware acceleration, sandbox when bubblewrap is there, website data in a
 * folder of its own, an 800 x 600 window) and a one-line page served under a custom
 * scheme that posts one message back. The difference between the two programs is
 * our own code and our page.
 *
 *   tarvio-bare-webkit FIRST-MESSAGE-FILE DATA-DIR [after-first-frame | PAGE-DIR]
 *
 * creates FIRST-MESSAGE-FILE when the page's first message arrives (its mtime is
 * the moment), then idles until the window is closed or SIGTERM. The page posts
 * as its script runs, before anything is drawn; with after-first-frame it posts
 * once its first frame is drawn, as tarvio-printer's page makes its first call:
 * what a first frame costs a one-line page. With PAGE-DIR it serves that folder
 * instead ("/" being index.html), tarvio-printer's built page, and the page's
 * first call (it answers none) is the first message: our page without our code.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><p>bare</p><script type=\"module\">"
    "window.webkit.messageHandlers.bare.postMessage(\"first\");"
    "</script></body></html>";
/* The next animation frame, then a task: after the frame has been drawn. */
static const char kPageAfterFrame[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><p>bare</p><script type=\"module\">"
    "requestAnimationFrame(() => setTimeout(() => "
    "window.webkit.messageHandlers.bare.postMessage(\"first\")));"
    "</script></body></html>";

static const char* page = kPage;
static const char* page_dir;

static const char* first_message_file;

static const char* content_type(const char* path) {
    static const char* const kTypes[][2] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".png", "image/png"},  {".svg", "image/svg+xml"},
    };
    for (size_t i = 0; i < sizeof kTypes / sizeof kTypes[0]; ++i) {
        if (g_str_has_suffix(path, kTypes[i][0])) {
            return kTypes[i][1];
        }
    }
    return "application/octet-stream";
}

static void serve_file(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path == NULL || strcmp(path, "/") == 0 || path[0] == '\0') {
        path = "/index.html";
    }
    char* file = strstr(path, "..") == NULL ? g_build_filename(page_dir, path, NULL) : NULL;
    char* bytes = NULL;
    gsize size = 0;
    GError* error = NULL;
    if (file == NULL) {
        error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: outside the page", path);
    } else if (g_file_get_contents(file, &bytes, &size, &error)) {
        GInputStream* stream = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)size);
        webkit_uri_scheme_response_set_content_type(response, content_type(path));
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }
    if (error != NULL) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
    g_free(file);
}

static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    if (page_dir != NULL) {
        serve_file(request);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(page, (gssize)strlen(page), NULL);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, (gint64)strlen(page));
    webkit_uri_scheme_response_set_content_type(response, "text/html");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                       gpointer data) {
    (void)manager, (void)result, (void)data;
    // Our page's first calls come in a row: a later one must not move the file's mtime.
    static gboolean seen = FALSE;
    if (seen) {
        return;
    }
    seen = TRUE;
    FILE* f = fopen(first_message_file, "w");
    if (f != NULL) {
        fclose(f);
    }
}

static gboolean on_sigterm(gpointer data) {
    (void)data;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[3], "after-first-frame") == 0) {
        page = kPageAfterFrame;
    } else if (argc == 4) {
        page_dir = argv[3];
    } else if (argc != 3) {
        fprintf(stderr, "usage: %s FIRST-MESSAGE-FILE DATA-DIR [after-first-frame | PAGE-DIR]\n",
                argv[0]);
        return 2;
    }
    first_message_file = argv[1];
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 1);
    setenv("JSC_useJIT", "false", 1);
    gtk_init(&argc, &argv);

    char* data_dir = g_build_filename(argv[2], "data", NULL);
    char* cache_dir = g_build_filename(argv[2], "cache", NULL);
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, NULL);
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, 300);
    WebKitWebContext* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                        data_manager, "memory-pressure-settings", memory, NULL));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(data_manager);
    char* bwrap = g_find_program_in_path("bwrap");
    if (bwrap != NULL) {
        webkit_web_context_set_sandbox_enabled(context, TRUE);
    }
    g_free(bwrap);
    webkit_web_context_register_uri_scheme(context, "bare", on_scheme, NULL, NULL);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Our page calls through the handler of tarvio-printer's name.
    const char* handler = page_dir != NULL ? "tarvio" : "bare";
    char* signal = g_strconcat("script-message-received::", handler, NULL);
    g_signal_connect(content, signal, G_CALLBACK(on_message), NULL);
    g_free(signal);
    webkit_user_content_manager_register_script_message_handler(content, handler);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    // Beside the program's window (top left), never over it: a covered web view
    // drops its backing store (2 MB at 800 x 600), which would flatter one side.
    gtk_window_move(GTK_WINDOW(window), 840, 0);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                "user-content-manager", content, "settings", settings, NULL));
    g_object_unref(context);
    g_object_unref(content);
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_unix_signal_add(SIGTERM, on_sigterm, NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    g_free(data_dir);
    g_free(cache_dir);
    return 0;
}
