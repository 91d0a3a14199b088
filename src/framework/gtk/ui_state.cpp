/*
 * Keeps the running application in one process-wide shared pointer and offers window lookups and
 * the single exit path; windows are never removed from the vector, so lookups skip any whose
 * `alive` flag is cleared.
 */
#include "framework/gtk/ui_state.h"

namespace marrowby::framework::gtk {

namespace {
std::shared_ptr<Ui> g_ui;
}

std::shared_ptr<Ui> current_ui() { return g_ui; }
void set_current_ui(std::shared_ptr<Ui> ui) { g_ui = std::move(ui); }

std::string take_string(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

WindowState* find_window(Ui& ui, std::string_view label) {
  for (auto& w : ui.windows)
    if (w->alive && w->label == label) return w.get();
  return nullptr;
}

WindowState* first_window(Ui& ui) {
  for (auto& w : ui.windows)
    if (w->alive) return w.get();
  return nullptr;
}

void request_exit_on_ui(Ui& ui, int code) {
  if (ui.quitting) return;
  ui.exit_code = code;
  if (ui.on_run) ui.on_run(*ui.app, RunEvent::exit_requested);
  // Set before the windows are destroyed, so the destroy handler's last-window check sees it and
  // does not raise a second request.
  ui.quitting = true;
  for (auto& w : ui.windows)
    if (w->alive) gtk_widget_destroy(w->window);
  gtk_main_quit();
}

gboolean on_unix_signal(gpointer) {
  if (auto ui = g_ui) request_exit_on_ui(*ui, 0);
  return G_SOURCE_CONTINUE;
}

}  // namespace marrowby::framework::gtk
