/*
 * Shows the GTK dialogs behind the dialog plugin's three commands. Each command reads its
 * arguments on the calling thread and then runs the dialog through call_on_ui. The result of that
 * call is the command's answer. A message dialog answers whether the user confirmed. A file dialog
 * passes the chosen paths, or nothing on cancel, to file_dialog_answer.
 */
#include <gtk/gtk.h>

#include "framework/dialogs.h"
#include "framework/gtk/gtk_app.h"
#include "framework/gtk/ui_state.h"
#include "framework/gtk/ui_thread.h"

namespace marrowby::framework::gtk {

namespace {

// Dialogs are modal to the first window, when there is one.
GtkWindow* dialog_parent() {
  // Without UI state or any window the dialog has no parent and is shown on its own.
  auto ui = current_ui();
  WindowState* parent = ui ? first_window(*ui) : nullptr;
  return parent ? GTK_WINDOW(parent->window) : nullptr;
}

Result<OrderedJson> show_message(const MessageDialogRequest& request) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (request.kind == MessageKind::warning) type = GTK_MESSAGE_WARNING;
  if (request.kind == MessageKind::error) type = GTK_MESSAGE_ERROR;
  GtkButtonsType set = GTK_BUTTONS_OK;
  if (request.buttons == MessageButtons::ok_cancel) set = GTK_BUTTONS_OK_CANCEL;
  if (request.buttons == MessageButtons::yes_no) set = GTK_BUTTONS_YES_NO;
  GtkWidget* dialog =
      gtk_message_dialog_new(dialog_parent(), GTK_DIALOG_MODAL, type, set, "%s", request.message.c_str());
  if (request.title) gtk_window_set_title(GTK_WINDOW(dialog), request.title->c_str());
  // gtk_dialog_run blocks until the user responds; the dialog is destroyed before the answer is
  // built.
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Only OK and Yes confirm; Cancel, No or closing the dialog all answer false.
  return OrderedJson(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
}

Result<OrderedJson> show_file_chooser(const FileDialogRequest& request) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_SAVE;
  // The directory flag matters only for open; a save request always gets a save chooser.
  if (request.action == FileDialogAction::open)
    action = request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                             dialog_parent(), action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(fc, request.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  const std::string& def = request.default_path;
  if (!def.empty()) {
    // A save dialog given a file name proposes that name; otherwise the
    // default is the folder to start in.
    if (save && !g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_name(fc, def.c_str());
    } else {
      gtk_file_chooser_set_current_folder(fc, def.c_str());
    }
  }
  std::optional<std::vector<std::string>> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    GSList* files = gtk_file_chooser_get_filenames(fc);
    for (GSList* it = files; it; it = it->next) {
      // Each name is copied into the vector before g_free releases the list entry that held it.
      chosen->push_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  g_object_unref(native);
  // chosen stays empty when the dialog was not accepted, which file_dialog_answer receives as no
  // choice.
  return file_dialog_answer(request, chosen);
}

}  // namespace

Plugin dialog_plugin() {
  Plugin p;
  p.name = "dialog";
  p.install = [](CommandTable& ops, const AppContext&) {
    ops.add(std::string(ops::kDialogMessage), [](const Args& args, const AppHandle&) -> Result<OrderedJson> {
      auto request = read_message_dialog(args);
      // Malformed message arguments fail before any dialog appears; reading file dialog arguments
      // has no failure path.
      if (!request) return fail(request.error());
      return call_on_ui([&]() { return show_message(*request); });
    });
    auto chooser = [](FileDialogAction action) {
      return [action](const Args& args, const AppHandle&) -> Result<OrderedJson> {
        const FileDialogRequest request = read_file_dialog(action, args);
        return call_on_ui([&]() { return show_file_chooser(request); });
      };
    };
    ops.add(std::string(ops::kDialogOpen), chooser(FileDialogAction::open));
    ops.add(std::string(ops::kDialogSave), chooser(FileDialogAction::save));
  };
  return p;
}

}  // namespace marrowby::framework::gtk
