#pragma once
// Showing a file selected in the desktop's file manager, through the
// freedesktop FileManager1 interface on the session bus.
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/result.h"

namespace marrowby::platform {

// How a ShowItems call ended.
enum class ShowItemsOutcome {
  kShown,     // the file manager answered the call
  kNoAnswer,  // no session bus in `environment`, no file manager on it, or no reply in time
  kRefused,   // the file manager answered with an error
};

struct ShowItemsResult {
  ShowItemsOutcome outcome = ShowItemsOutcome::kNoAnswer;
  std::string detail;  // the bus's error text, empty when shown
};

// Calls org.freedesktop.FileManager1.ShowItems([file URI of `item`], "") on
// the session bus that DBUS_SESSION_BUS_ADDRESS in `environment` names, else
// the bus socket in its XDG_RUNTIME_DIR (never the process's own
// environment), and waits for the reply, up to kShowItemsTimeoutMs. `item` should be absolute; a relative one is taken
// from the current folder. Blocking; any thread.
ShowItemsResult show_items_in_file_manager(const std::filesystem::path& item, const Environment& environment);

inline constexpr int kShowItemsTimeoutMs = 10000;

}  // namespace marrowby::platform
