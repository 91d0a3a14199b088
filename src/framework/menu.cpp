/*
 * Turns accelerator strings into modifier flags and a key, and gives each predefined menu item its
 * default text and shortcut. parse_accelerator splits off the key first, then reads the part
 * before it as '+'-separated modifiers; predefined_look is a lookup with no shared state.
 */
#include "framework/menu.h"

#include <algorithm>
#include <cctype>

namespace marrowby::framework {

namespace {
// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values; the
// text is lowercased byte by byte.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}
}  // namespace

// Example: "CmdOrCtrl+Shift+=" has its last '+' at index 15, so the key is "=" and
// "CmdOrCtrl+Shift" sets primary and shift.
Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  auto bad = [&](std::string_view why) {
    return fail("invalid accelerator \"" + std::string(text) + "\": " + std::string(why));
  };
  std::string_view mods = text;
  // "+" itself may be the key: "CmdOrCtrl++" or "+".
  if (text == "+") {
    acc.key = "+";
    mods = {};
  } else if (text.size() >= 2 && text.substr(text.size() - 2) == "++") {
    acc.key = "+";
    mods = text.substr(0, text.size() - 2);
  } else {
    auto last = text.rfind('+');
    acc.key = std::string(last == std::string_view::npos ? text : text.substr(last + 1));
    mods = last == std::string_view::npos ? std::string_view{} : text.substr(0, last);
  }
  // A trailing '+', as in "Ctrl+", leaves an empty key, as does an empty text.
  if (acc.key.empty()) return bad("missing key");
  while (!mods.empty()) {
    auto plus = mods.find('+');
    std::string mod = lower(mods.substr(0, plus));
    mods = plus == std::string_view::npos ? std::string_view{} : mods.substr(plus + 1);
    // Names compare case-insensitively, so "SHIFT" works; a repeated modifier just sets its flag
    // again.
    if (mod == "cmdorctrl" || mod == "commandorcontrol" || mod == "ctrl" || mod == "control" || mod == "cmd" ||
        mod == "command" || mod == "primary")
      acc.primary = true;
    else if (mod == "shift") acc.shift = true;
    else if (mod == "alt" || mod == "option") acc.alt = true;
    else if (mod == "super" || mod == "meta") acc.super = true;
    else return bad("unknown modifier \"" + mod + "\"");
  }
  return acc;
}

PredefinedLook predefined_look(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::quit: return {"Quit", "Ctrl+Q"};
    case PredefinedItem::undo: return {"Undo", "Ctrl+Z"};
    case PredefinedItem::redo: return {"Redo", "Ctrl+Shift+Z"};
    case PredefinedItem::cut: return {"Cut", "Ctrl+X"};
    case PredefinedItem::copy: return {"Copy", "Ctrl+C"};
    case PredefinedItem::paste: return {"Paste", "Ctrl+V"};
    case PredefinedItem::select_all: return {"Select All", "Ctrl+A"};
    case PredefinedItem::fullscreen: return {"Toggle Full Screen", "F11"};
  }
  // Reached only for a value outside the enumerators; the views point at string literals, so they
  // stay valid after return.
  return {"", ""};
}

}  // namespace marrowby::framework
