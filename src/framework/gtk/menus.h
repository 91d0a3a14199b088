#pragma once
// The application menu as GTK menu bars (internal to the window backend): one
// bar per window above its web view, with accelerators; plain items report
// their id to the menu-event handler, predefined items act themselves.
#include "framework/gtk/ui_state.h"
#include "framework/menu.h"
#include "support/result.h"

namespace marrowby::framework::gtk {

// Replaces the menu bar of every living window. An invalid accelerator fails
// the call; the window being built keeps its old bar. UI thread only.
Status install_menu(Ui& ui, const MenuBar& menu);

// The height the window's menu bar asks for; 0 without one.
int menubar_height(WindowState& ws);

}  // namespace marrowby::framework::gtk
