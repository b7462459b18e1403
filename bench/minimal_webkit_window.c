/* The bare WebKitGTK window that the program's start-up and memory are
 * compared with (bench/window_bench.mjs): one GTK window, one web view, the
 * same built page served from a custom scheme out of a folder, and the same
 * "load-finished" mark on the standard error stream.
 *
 *   bench_minimal_webkit_window <web-dist folder>
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* dist_dir;

static void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path == NULL || strcmp(path, "/") == 0) path = "/index.html";
  char* file = g_build_filename(dist_dir, path, NULL);
  gchar* contents = NULL;
  gsize length = 0;
  /* The test for ".." comes first, so such a path is refused before any file is opened. In both
     failing cases contents is still NULL, which leaves only error and file to free. */
  if (strstr(path, "..") != NULL || !g_file_get_contents(file, &contents, &length, NULL)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  const char* type = g_str_has_suffix(path, ".js")    ? "text/javascript"
                     : g_str_has_suffix(path, ".css") ? "text/css"
                                                      : "text/html";
  /* The stream now owns contents and releases it with g_free, so it must not be freed here as
     well. */
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)length, type);
  g_object_unref(stream);
  g_free(file);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  /* Static, so a later load in the same process does not print the mark again. */
  static gboolean marked = FALSE;
  if (event == WEBKIT_LOAD_FINISHED && !marked) {
    marked = TRUE;
    fputs("load-finished\n", stderr);
    fflush(stderr);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <web-dist folder>\n", argv[0]);
    return 2;
  }
  dist_dir = argv[1];
  gtk_init(&argc, &argv);
  /* An ephemeral context keeps no website data on disk, so one run leaves no cache for the next. */
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "app");
  webkit_web_context_register_uri_scheme(context, "app", on_request, NULL, NULL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
