// The anchor of `startup window`: a GTK 3 window of the shell's size holding
// one WebKitGTK 4.1 web view on its defaults, loading a local page.
//
//   startup_bare_window <page.html> <marker folder>
//
// The page's script posts to the message handler "ready"; the window then
// creates <marker folder>, which is what the benchmark waits for. It runs
// until it is terminated.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer marker) {
  if (mkdir(static_cast<const char*>(marker), 0700) != 0) std::perror("startup_bare_window: mkdir");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: startup_bare_window <page.html> <marker folder>\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), argv[2]);
  webkit_user_content_manager_register_script_message_handler(content, "ready");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);

  GFile* page = g_file_new_for_commandline_arg(argv[1]);
  char* uri = g_file_get_uri(page);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  g_object_unref(page);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
