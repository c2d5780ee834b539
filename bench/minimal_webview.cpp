// The floor of the memory benchmark: one GTK window holding one WebKitGTK
// web view, its web-process sandbox on as in the client, showing the
// client's start page from a folder through a custom scheme as the client
// serves it from its embedded copy. It reports its first load the way the
// client's log does: from the window shown (mapped) to the page's load
// finished.
//
// Usage: vt_minimal_webview <folder with index.html>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct State {
  std::string folder;
  std::optional<Clock::time_point> shown;
  bool reported = false;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* st = static_cast<const State*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  GFile* file = g_file_new_for_path((st->folder + path).c_str());
  GError* error = nullptr;
  GFileInputStream* in = g_file_read(file, nullptr, &error);
  g_object_unref(file);
  if (in == nullptr) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* type = path.ends_with(".js") ? "text/javascript" : path.ends_with(".css") ? "text/css" : "text/html";
  webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(in), -1, type);
  g_object_unref(in);
}

gboolean mapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto* st = static_cast<State*>(data);
  if (!st->shown) st->shown = Clock::now();
  return FALSE;
}

void load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  auto* st = static_cast<State*>(data);
  if (ev != WEBKIT_LOAD_FINISHED || st->reported || !st->shown) return;
  st->reported = true;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *st->shown).count();
  std::printf("first load: %.1f ms\n", static_cast<double>(us) / 1000.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder with index.html>\n", argv[0]);
    return 2;
  }
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  State st{argv[1], std::nullopt, false};
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "bench", serve, &st, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bench");

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);  // the client's main window
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "map-event", G_CALLBACK(mapped), &st);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), &st);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
