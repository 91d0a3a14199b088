#pragma once
// The application menu as plain data: the backend turns it into native menus.
// Plain items report their id to the menu-event handler when activated;
// predefined items are the platform's own (text, shortcut and action) and
// never reach the handler.
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace marrowby::framework {

enum class PredefinedItem { quit, undo, redo, cut, copy, paste, select_all, fullscreen };

struct MenuItem {
  enum class Kind { plain, separator, predefined };
  Kind kind = Kind::plain;
  std::string id;
  std::string text;
  // "CmdOrCtrl+=" style: modifiers joined by '+', then the key.
  std::string accelerator;
  bool enabled = true;
  PredefinedItem predefined = PredefinedItem::quit;

  static MenuItem plain(std::string id, std::string text, std::string accelerator = {}) {
    MenuItem m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.accelerator = std::move(accelerator);
    return m;
  }
  static MenuItem separator() {
    MenuItem m;
    m.kind = Kind::separator;
    return m;
  }
  static MenuItem standard(PredefinedItem which) {
    MenuItem m;
    m.kind = Kind::predefined;
    m.predefined = which;
    return m;
  }
};

struct Submenu {
  std::string text;
  std::vector<MenuItem> items;
  bool enabled = true;
};

struct MenuBar {
  std::vector<Submenu> menus;
};

}  // namespace marrowby::framework

namespace marrowby::framework {

// A parsed accelerator: "CmdOrCtrl+Shift+=" -> primary, shift, key "=".
// CmdOrCtrl/CommandOrControl/Ctrl/Control/Cmd/Command/Primary all mean the
// platform's primary modifier (Ctrl here). The key is one character ("=",
// "0", "a") or a key name ("F11", "Plus", "Escape").
struct Accelerator {
  bool primary = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;
};

// Fails with a text naming the accelerator when a modifier is unknown or the
// key is missing.
Result<Accelerator> parse_accelerator(std::string_view text);

// How a predefined item looks when the menu gives it no text or accelerator
// of its own: "Quit" Ctrl+Q, "Undo" Ctrl+Z, "Redo" Ctrl+Shift+Z, "Cut" Ctrl+X,
// "Copy" Ctrl+C, "Paste" Ctrl+V, "Select All" Ctrl+A, "Toggle Full Screen" F11.
struct PredefinedLook {
  std::string_view text;
  std::string_view accelerator;
};
PredefinedLook predefined_look(PredefinedItem item);

}  // namespace marrowby::framework
