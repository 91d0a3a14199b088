#pragma once
// The arguments and answers of the dialog plugin's operations, the same for
// every window backend:
//   "dialog:message" {message, title?, kind?, buttons?} -> whether the user
//       confirmed (OK or Yes)
//   "dialog:open" {title?, directory?, multiple?, defaultPath?} and
//   "dialog:save" {title?, defaultPath?} -> the chosen path, the list of
//       chosen paths when several may be chosen, or null
#include <optional>
#include <string>
#include <vector>

#include "framework/command.h"
#include "support/json.h"
#include "support/result.h"

namespace marrowby::framework {

enum class MessageKind { info, warning, error };
enum class MessageButtons { ok, ok_cancel, yes_no };

struct MessageDialogRequest {
  std::string message;
  std::optional<std::string> title;
  MessageKind kind = MessageKind::info;         // "warning", "error"; anything else is info
  MessageButtons buttons = MessageButtons::ok;  // "ok_cancel", "yes_no"; anything else is ok
};

// `message` is required text; `title`, `kind` and `buttons` are text or
// null. A value of another type is the "invalid args" rejection.
Result<MessageDialogRequest> read_message_dialog(const Args& args);

enum class FileDialogAction { open, save };

struct FileDialogRequest {
  FileDialogAction action = FileDialogAction::open;
  std::string title;         // empty: the toolkit's own
  bool directory = false;    // open only: choose a folder
  bool multiple = false;     // open only: several may be chosen
  std::string default_path;  // empty: none
};

// Lenient: a missing value, or one of another type, keeps its default.
// `directory` and `multiple` apply to opening only.
FileDialogRequest read_file_dialog(FileDialogAction action, const Args& args);

// The answer for what the user chose: null when the dialog was cancelled;
// the list when several may be chosen; else the first path, or null.
OrderedJson file_dialog_answer(const FileDialogRequest& request, const std::optional<std::vector<std::string>>& chosen);

}  // namespace marrowby::framework
