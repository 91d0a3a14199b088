#pragma once
// Runs an application in GTK 3 windows with WebKitGTK web views.
//
// Every window of the context's configuration marked `create` is opened; its
// page is served from the embedded assets under app://localhost/ (a secure,
// CORS-enabled scheme; HTML pages carry the policy with their hash sources)
// and gets the global script interface in its top frame only. Page calls go
// through the command gate and the dispatcher; events reach the page's
// listeners on the UI thread, from whatever thread emits them.
//
// Navigation: a window's top frame shows only the pages the shell itself
// loads there (at start, on Window::navigate_home, after the web process
// ended); navigations that its page or any frame inside it start, WebDriver's
// included, are refused. Pages of the application are never shown in a frame.
//
// Exit: closing the last window, the menu's Quit, SIGINT/SIGTERM/SIGHUP or
// Host::request_exit raise the exit request; the run callback sees it before
// the windows are destroyed and the loop ends. A restart request is an exit
// request after which the process image is replaced by a fresh start of the
// same executable with the same arguments.
//
// Threads: the commands' runtime is joined when the loop has ended, before
// this returns or the process is started anew.
//
// The backend's parts: host and dispatch (gtk_app.cpp), the app: scheme
// (asset_scheme), the script message handler (bridge), the navigation policy
// (navigation), windows and their operations (windows), menus, dialogs,
// WebDriver automation (automation) and the UI-thread state (ui_state,
// ui_thread). What is not GTK lives in src/framework.
//
// No GTK type appears here, so callers stay free of GTK.
#include <filesystem>
#include <string>
#include <vector>

#include "framework/builder.h"
#include "framework/context.h"

namespace marrowby::framework::gtk {

struct RunOptions {
  // The process's arguments (argv[0] first), used again for a restart.
  std::vector<std::string> arguments;
  // Allows WebKit's automation (WebDriver) and reports `automation_name`
  // as the browser name.
  bool automation = false;
  std::string automation_name;
  // Persistent website data (local storage, IndexedDB, cookies) and the web
  // view's caches. Empty: an ephemeral session that keeps nothing.
  std::filesystem::path website_data_dir;
  std::filesystem::path website_cache_dir;
};

// Builds the application (its host reaching the system through the builder's
// env) and runs its event loop on the calling thread (which must be the main
// thread). Answers the exit code; on a restart it does not return unless
// starting anew failed. Answers 1 after a message on the error stream when no
// display can be opened or the setup hook fails.
int run_application(const Builder& builder, AppContext context, RunCallback on_run, const RunOptions& options);

// The dialog plugin: "dialog:message" {message, title, kind, buttons} answers
// whether the user confirmed; "dialog:open" {title, directory, multiple,
// defaultPath} and "dialog:save" {title, defaultPath} answer the chosen
// path(s) or null.
Plugin dialog_plugin();

}  // namespace marrowby::framework::gtk
