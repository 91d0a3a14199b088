/*
 * Applies the backend's navigation and permission policy to WebKit signals. load_own_page records
 * the address the shell itself loads. on_decide_policy lets the top frame show a response only
 * when top_frame_may_show accepts it against that record, then clears the record. Responses for
 * other frames must pass frame_may_show. New-window requests are always ignored, though a link
 * inside the opener scope is opened by the system. Permission requests are denied, and drops are
 * reported to the window handler.
 */
#include "framework/gtk/navigation.h"

#include <cstdio>
#include <string_view>

#include "framework/gate.h"
#include "framework/navigation.h"

namespace marrowby::framework::gtk {

void load_own_page(WindowState& ws, const std::string& uri) {
  // Recorded before the load starts, so the response decision for it can see the record.
  ws.own_navigation = uri;
  webkit_web_view_load_uri(ws.view, uri.c_str());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto ui = current_ui();
  auto* ws = static_cast<WindowState*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // New windows are never opened inside the application; links meant for
    // one go to the system's browser when the opener's scope admits them.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (ui && uri && url_in_scope(ui->opener_scope, uri)) {
      if (auto opened = ui->app->open_with_default_handler(uri); !opened)
        std::fprintf(stderr, "[framework] %s\n", opened.error().c_str());
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
    const std::string_view address = uri ? uri : "";
    if (webkit_response_policy_decision_is_main_frame_main_resource(rd)) {
      if (!top_frame_may_show(ws->own_navigation, address)) {
        std::fprintf(stderr, "[framework] refused top-level navigation to %s\n", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // The record serves one accepted main-frame response; a navigation the page starts later is
      // not taken for the shell's own.
      ws->own_navigation.reset();
    } else if (!frame_may_show(address)) {
      std::fprintf(stderr, "[framework] refused to show %s in a frame\n", uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves every other decision, navigation actions included, to WebKit's default handling.
  return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Devices, notifications, location, clipboard reads: nothing the pages need,
  // and the request does not say which frame asked.
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData*, guint, guint time,
                           gpointer data) {
  auto* ws = static_cast<WindowState*>(data);
  auto ui = current_ui();
  if (ui && ui->window_handler) ui->window_handler(*ui->app, ws->label, WindowEvent{WindowEventKind::drag_drop});
  // The drop is always finished as a success without deleting the source data; the event passed on
  // carries no dropped data.
  gtk_drag_finish(context, TRUE, FALSE, time);
}

}  // namespace marrowby::framework::gtk
