#pragma once
// The app: scheme handler of the web context (internal to the window
// backend): serves the embedded assets as framework::answer_app_request
// resolves them.
#include <webkit2/webkit2.h>

namespace marrowby::framework::gtk {

void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer);

}  // namespace marrowby::framework::gtk
