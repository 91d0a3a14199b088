#pragma once
// WebKit's automation (WebDriver) for RunOptions::automation (internal to
// the window backend): a session reports the configured browser name and the
// application's version, and drives the first window's web view instead of
// opening one of its own.
#include <webkit2/webkit2.h>

namespace marrowby::framework::gtk {

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer);

}  // namespace marrowby::framework::gtk
