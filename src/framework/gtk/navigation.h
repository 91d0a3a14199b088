#pragma once
// What a window may show and receive (internal to the window backend): the
// navigation policy of framework/navigation.h applied to WebKit's decisions,
// new windows handed to the system's browser when the opener's scope admits
// them, every permission request refused, and dropped files kept from the
// page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "framework/gtk/ui_state.h"

namespace marrowby::framework::gtk {

// Shows `uri` in the window's top frame. The top frame is only ever
// navigated this way: pages, and frames inside them, cannot move it.
void load_own_page(WindowState& ws, const std::string& uri);

// The handlers below are connected per window; `data` is its WindowState.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data);
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
// Dropped files become the window's drag-drop event; the page never sees
// them (it would otherwise navigate to them).
void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData*, guint, guint time,
                           gpointer data);

}  // namespace marrowby::framework::gtk
