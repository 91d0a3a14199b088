/*
 * Reads the dialog operations' arguments. The message dialog is read strictly through the Args
 * readers and fails at the first bad field, in the order message, title, kind, buttons. File
 * dialogs read the raw object leniently through local helpers that fall back to empty text or
 * false. file_dialog_answer maps the chosen paths to the JSON answer.
 */
#include "framework/dialogs.h"

namespace marrowby::framework {

namespace {

std::string text_or_empty(const OrderedJson& raw, const char* key) {
  if (!raw.is_object()) return "";
  auto it = raw.find(key);
  return it != raw.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag(const OrderedJson& raw, const char* key) {
  if (!raw.is_object()) return false;
  auto it = raw.find(key);
  // Only a JSON true sets the flag; the string "true" or the number 1 leaves it false.
  return it != raw.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Result<MessageDialogRequest> read_message_dialog(const Args& args) {
  auto message = args.text("message");
  if (!message) return fail(message.error());
  auto title = args.optional_text("title");
  if (!title) return fail(title.error());
  auto kind = args.optional_text("kind");
  if (!kind) return fail(kind.error());
  auto buttons = args.optional_text("buttons");
  if (!buttons) return fail(buttons.error());

  MessageDialogRequest out;
  out.message = std::move(*message);
  out.title = std::move(*title);
  // Comparing an empty optional with a string is false, so absent, null or unrecognized values,
  // and different case, keep the defaults.
  if (*kind == "warning") out.kind = MessageKind::warning;
  if (*kind == "error") out.kind = MessageKind::error;
  if (*buttons == "ok_cancel") out.buttons = MessageButtons::ok_cancel;
  if (*buttons == "yes_no") out.buttons = MessageButtons::yes_no;
  return out;
}

FileDialogRequest read_file_dialog(FileDialogAction action, const Args& args) {
  const OrderedJson& raw = args.raw();
  FileDialogRequest out;
  out.action = action;
  out.title = text_or_empty(raw, "title");
  out.default_path = text_or_empty(raw, "defaultPath");
  // For save, directory and multiple stay false, so its answer is always one path or null.
  if (action == FileDialogAction::open) {
    out.directory = flag(raw, "directory");
    out.multiple = flag(raw, "multiple");
  }
  return out;
}

OrderedJson file_dialog_answer(const FileDialogRequest& request,
                               const std::optional<std::vector<std::string>>& chosen) {
  if (!chosen) return nullptr;
  // With multiple set, an empty choice answers [] rather than null.
  if (request.multiple) return OrderedJson(*chosen);
  if (chosen->empty()) return nullptr;
  // For a single choice only the first path is answered; any others are dropped.
  return chosen->front();
}

}  // namespace marrowby::framework
