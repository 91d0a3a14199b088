/*
 * Sets up each WebDriver session that WebKit starts: the session gets the configured browser name
 * and a version parsed from the configuration, and its requests for a web view get the first
 * window's view.
 */
#include "framework/gtk/automation.h"

#include <cstdio>

#include "framework/gtk/ui_state.h"

namespace marrowby::framework::gtk {

namespace {

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
  auto ui = current_ui();
  // With no UI state or no window, the session is given no view.
  if (!ui) return nullptr;
  WindowState* ws = first_window(*ui);
  return ws ? ws->view : nullptr;
}

}  // namespace

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  auto ui = current_ui();
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, ui ? ui->options.automation_name.c_str() : "marrowby-desktop");
  unsigned major = 0, minor = 0, micro = 0;
  // "1.4.2" reports 1.4.2; parsing stops at the first field that is not a number, so "1.4" or
  // "1.x" leave the rest at 0.
  if (ui) std::sscanf(ui->context.config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), nullptr);
}

}  // namespace marrowby::framework::gtk
