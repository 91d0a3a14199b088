/*
 * Builds GTK menu bars from a MenuBar and installs one in each living window. Each item's activate
 * handler carries a heap MenuActivation with its window, id and optional predefined action. Plain
 * items report their id to the menu handler; predefined items act on the window's web view or
 * window. Accelerator text is parsed by parse_accelerator and mapped to GDK key values, with extra
 * keypad bindings for the zoom keys.
 */
#include "framework/gtk/menus.h"

#include <optional>
#include <string>

namespace marrowby::framework::gtk {

namespace {

// Tries, in order, a single character by its code, a GDK key name as written, a few lowercase
// aliases, and finally the lowercased name; what matches nothing comes back as GDK_KEY_VoidSymbol.
guint keyval_for(const std::string& key) {
  // The byte is widened as unsigned so values above 127 do not go negative; "a" maps to GDK_KEY_a.
  if (key.size() == 1) return gdk_unicode_to_keyval(static_cast<unsigned char>(key[0]));
  guint k = gdk_keyval_from_name(key.c_str());
  if (k != GDK_KEY_VoidSymbol) return k;
  std::string lower = key;
  for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  if (lower == "plus") return GDK_KEY_plus;
  if (lower == "minus") return GDK_KEY_minus;
  if (lower == "space") return GDK_KEY_space;
  // "Escape" is already a GDK name; this alias covers "Esc" in any case.
  if (lower == "esc" || lower == "escape") return GDK_KEY_Escape;
  return gdk_keyval_from_name(lower.c_str());
}

Status add_accelerator(GtkWidget* item, GtkAccelGroup* accel, const std::string& text) {
  auto acc = parse_accelerator(text);
  if (!acc) return fail(acc.error());
  guint key = keyval_for(acc->key);
  // Both 0 and GDK_KEY_VoidSymbol count as an unknown key.
  if (key == 0 || key == GDK_KEY_VoidSymbol) return fail("invalid accelerator \"" + text + "\": unknown key");
  GdkModifierType mods =
      static_cast<GdkModifierType>((acc->primary ? GDK_CONTROL_MASK : 0) | (acc->shift ? GDK_SHIFT_MASK : 0) |
                                   (acc->alt ? GDK_MOD1_MASK : 0) | (acc->super ? GDK_SUPER_MASK : 0));
  gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  // The same command on the keypad and with the shifted key of the '=' key,
  // as keyboard users expect of zoom shortcuts.
  auto extra = [&](guint k) { gtk_widget_add_accelerator(item, "activate", accel, k, mods, GtkAccelFlags(0)); };
  // For example "Ctrl+=" also fires on Ctrl with plus and with keypad plus.
  if (key == GDK_KEY_equal) {
    extra(GDK_KEY_plus);
    extra(GDK_KEY_KP_Add);
  } else if (key == GDK_KEY_minus) {
    extra(GDK_KEY_KP_Subtract);
  } else if (key == GDK_KEY_0) {
    extra(GDK_KEY_KP_0);
  }
  return ok();
}

struct MenuActivation {
  WindowState* window;
  std::string id;
  std::optional<PredefinedItem> predefined;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
  // The activation belongs to the signal connection and is deleted when that connection goes away.
  auto* act = static_cast<MenuActivation*>(data);
  auto ui = current_ui();
  if (!ui) return;
  if (!act->predefined) {
    if (ui->menu_handler) ui->menu_handler(*ui->app, act->id);
    return;
  }
  WindowState* ws = act->window;
  // Only predefined items need the window, so only they are dropped when it is no longer alive.
  if (!ws->alive) return;
  switch (*act->predefined) {
    case PredefinedItem::quit: request_exit_on_ui(*ui, 0); break;
    case PredefinedItem::undo: webkit_web_view_execute_editing_command(ws->view, WEBKIT_EDITING_COMMAND_UNDO); break;
    case PredefinedItem::redo: webkit_web_view_execute_editing_command(ws->view, WEBKIT_EDITING_COMMAND_REDO); break;
    case PredefinedItem::cut: webkit_web_view_execute_editing_command(ws->view, WEBKIT_EDITING_COMMAND_CUT); break;
    case PredefinedItem::copy: webkit_web_view_execute_editing_command(ws->view, WEBKIT_EDITING_COMMAND_COPY); break;
    case PredefinedItem::paste: webkit_web_view_execute_editing_command(ws->view, WEBKIT_EDITING_COMMAND_PASTE); break;
    case PredefinedItem::select_all:
      webkit_web_view_execute_editing_command(ws->view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case PredefinedItem::fullscreen: {
      GdkWindow* gw = gtk_widget_get_window(ws->window);
      // A window without a GDK window yet counts as not fullscreen, so the item makes it
      // fullscreen.
      bool full = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
      if (full) gtk_window_unfullscreen(GTK_WINDOW(ws->window));
      else gtk_window_fullscreen(GTK_WINDOW(ws->window));
      break;
    }
  }
}

Status build_menubar(WindowState& ws, const MenuBar& menu, GtkWidget** out_bar, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu.menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), accel);
    gtk_widget_set_sensitive(top, sub.enabled);
    for (const auto& item : sub.items) {
      GtkWidget* widget = nullptr;
      std::string accelerator = item.accelerator;
      // Each item gets an activation; separators drop theirs straight away, since they connect no
      // handler.
      auto* act = new MenuActivation{&ws, item.id, std::nullopt};
      switch (item.kind) {
        case MenuItem::Kind::separator:
          delete act;
          act = nullptr;
          widget = gtk_separator_menu_item_new();
          break;
        case MenuItem::Kind::plain: widget = gtk_menu_item_new_with_label(item.text.c_str()); break;
        case MenuItem::Kind::predefined: {
          auto look = predefined_look(item.predefined);
          // Predefined items take their text and accelerator from predefined_look unless the item
          // sets its own.
          widget = gtk_menu_item_new_with_label(item.text.empty() ? std::string(look.text).c_str() : item.text.c_str());
          if (accelerator.empty()) accelerator = look.accelerator;
          act->predefined = item.predefined;
          break;
        }
      }
      if (act) {
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(on_menu_activate), act,
            [](gpointer p, GClosure*) { delete static_cast<MenuActivation*>(p); }, GConnectFlags(0));
        gtk_widget_set_sensitive(widget, item.enabled);
        if (!accelerator.empty()) {
          // On failure the widget is not yet in the submenu, the submenu not yet in its top item
          // and the top item not yet in the bar, so each is destroyed on its own; top items
          // already finished go with the bar.
          if (auto s = add_accelerator(widget, accel, accelerator); !s) {
            gtk_widget_destroy(widget);
            gtk_widget_destroy(submenu);
            gtk_widget_destroy(top);
            gtk_widget_destroy(bar);
            return s;
          }
        }
      }
      // Separators reach this point with no sensitivity or accelerator set.
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), widget);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  *out_bar = bar;
  return ok();
}

}  // namespace

int menubar_height(WindowState& ws) {
  if (!ws.menubar) return 0;
  int min = 0, nat = 0;
  gtk_widget_get_preferred_height(ws.menubar, &min, &nat);
  // The natural height is what the bar takes when packed without expanding.
  return nat;
}

Status install_menu(Ui& ui, const MenuBar& menu) {
  for (auto& w : ui.windows) {
    if (!w->alive) continue;
    GtkAccelGroup* accel = gtk_accel_group_new();
    GtkWidget* bar = nullptr;
    // A failure here leaves windows handled earlier with the new bar and this window with its old
    // one.
    if (auto s = build_menubar(*w, menu, &bar, accel); !s) {
      g_object_unref(accel);
      return s;
    }
    // The old bar and accelerator group are replaced only after the new bar has been built.
    if (w->menubar) gtk_widget_destroy(w->menubar);
    if (w->accel) {
      gtk_window_remove_accel_group(GTK_WINDOW(w->window), w->accel);
      g_object_unref(w->accel);
    }
    w->accel = accel;
    gtk_window_add_accel_group(GTK_WINDOW(w->window), accel);
    w->menubar = bar;
    gtk_box_pack_start(GTK_BOX(w->box), bar, FALSE, FALSE, 0);
    // Moved to the front so the bar sits above the web view in the box.
    gtk_box_reorder_child(GTK_BOX(w->box), bar, 0);
    gtk_widget_show_all(bar);
    // The configured size is the web view's; grow the window by the menu bar
    // the first time one appears.
    if (!w->menu_sized) {
      w->menu_sized = true;
      // For a configured 800×600 and a bar asking for 30, the window becomes 800×630; later menus
      // do not resize it again.
      gtk_window_resize(GTK_WINDOW(w->window), static_cast<int>(w->config.width),
                        static_cast<int>(w->config.height) + menubar_height(*w));
    }
  }
  return ok();
}

}  // namespace marrowby::framework::gtk
