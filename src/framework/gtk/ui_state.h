#pragma once
// The state of the running application inside the window backend (internal
// to src/framework/gtk): the windows with their GTK widgets, the handlers the
// builder registered and the exit bookkeeping.
//
// Fields are touched on the UI thread only, except `live_labels` (under its
// mutex) and the parts set before the loop starts, which never change.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/builder.h"
#include "framework/context.h"
#include "framework/gtk/gtk_app.h"
#include "framework/invoke.h"

namespace marrowby::framework::gtk {

struct WindowState {
  std::string label;
  WindowConfig config;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  WebKitWebView* view = nullptr;
  bool alive = true;
  bool menu_sized = false;
  int last_width = -1;
  int last_height = -1;
  // The address of the top-frame load the shell itself started last, until
  // its response is admitted. Any other top-frame load is refused.
  std::optional<std::string> own_navigation;
};

struct Ui {
  AppContext context;
  RunOptions options;
  std::string secret;
  UrlScope opener_scope;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<WindowState>> windows;
  std::optional<AppHandle> app;
  std::shared_ptr<CommandRouter> router;
  SetupHook setup;
  MenuHandler menu_handler;
  WindowHandler window_handler;
  RunCallback on_run;
  bool quitting = false;
  bool restart = false;
  int exit_code = 0;

  std::mutex labels_mutex;
  std::set<std::string> live_labels;
};

// The running application; null before run_application has set it up.
std::shared_ptr<Ui> current_ui();
void set_current_ui(std::shared_ptr<Ui> ui);

// The living window with this label, or the first living one; null if none.
WindowState* find_window(Ui& ui, std::string_view label);
WindowState* first_window(Ui& ui);

// The text of a string GLib allocated, which is freed.
std::string take_string(char* s);

// Raises the exit request once: the run callback sees it, then every window
// is destroyed and the loop ends.
void request_exit_on_ui(Ui& ui, int code);

// SIGINT, SIGTERM and SIGHUP: the exit request with code 0.
gboolean on_unix_signal(gpointer);

}  // namespace marrowby::framework::gtk
