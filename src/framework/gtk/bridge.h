#pragma once
// The script message handler that the global script interface posts page
// calls to (internal to the window backend). The message is read by
// framework::read_page_call, routed through the gate and the dispatcher, and
// answered on the UI thread with framework::encode_reply's text.
#include <webkit2/webkit2.h>

namespace marrowby::framework::gtk {

// Connected per window; `data` is the window's WindowState.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);

}  // namespace marrowby::framework::gtk
