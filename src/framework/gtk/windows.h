#pragma once
// The application's windows (internal to the window backend): each a GTK
// window holding a WebKit web view (below the menu bar, when there is one),
// its window events, the framework::Window handle commands use, and the
// window operations ("window:…") of the page's script interface.
#include <memory>
#include <string>

#include "framework/command.h"
#include "framework/gtk/ui_state.h"
#include "framework/window.h"

namespace marrowby::framework::gtk {

// Creates and shows the window of `config` with its page loading, and counts
// its label as live. UI thread only.
WindowState* create_window(Ui& ui, const WindowConfig& config);

// A handle to the window with `label`; its methods work on the UI thread and
// fail once the window is gone.
std::shared_ptr<Window> window_handle(std::string label);

// The window operations, each acting on the calling window on the UI thread.
void install_window_operations(CommandTable& operations);

}  // namespace marrowby::framework::gtk
