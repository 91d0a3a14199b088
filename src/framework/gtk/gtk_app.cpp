/*
 * Runs the application on GTK. run_application initialises GTK and fills the shared Ui state with
 * the secret, options, context, hooks and router. It then sets up a web context with the app:
 * scheme, opens the configured windows and runs the main loop. GtkHost is the Host the application
 * talks to: emits, exits and restarts go to the UI thread through post_to_ui, and tasks run on its
 * TaskRuntime. The setup hook and the ready event run as the loop's first task. After the loop
 * comes the exit event, then the tasks are joined, and a restart re-executes the process.
 */
#include "framework/gtk/gtk_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

#include "framework/gtk/asset_scheme.h"
#include "framework/gtk/automation.h"
#include "framework/gtk/menus.h"
#include "framework/gtk/ui_state.h"
#include "framework/gtk/ui_thread.h"
#include "framework/gtk/windows.h"
#include "framework/invoke.h"
#include "framework/navigation.h"
#include "framework/runtime.h"
#include "framework/script_interface.h"
#include "framework/secret.h"
#include "platform/env.h"
#include "platform/install_location.h"
#include "platform/process_image.h"

namespace marrowby::framework::gtk {

namespace {

class GtkHost : public Host {
 public:
  GtkHost(std::shared_ptr<Ui> ui, std::shared_ptr<platform::Env> env) : ui_(std::move(ui)), env_(std::move(env)) {}
  ~GtkHost() override { runtime_.shutdown(); }

  platform::Env& env() override { return *env_; }
  void emit(const std::string& event, const OrderedJson& payload) override {
    // The payload is dumped compactly with ensure_ascii off; the replace handler substitutes
    // invalid UTF-8 instead of throwing.
    std::string script =
        event_delivery_script(event, payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    post_to_ui([ui = ui_, script = std::move(script)]() {
      // Windows are chosen when the script runs on the UI thread, so a window closed or moved off
      // an application page after the emit receives nothing.
      for (auto& w : ui->windows) {
        if (!w->alive) continue;
        const char* uri = webkit_web_view_get_uri(w->view);
        if (!uri || !is_app_page(uri)) continue;
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    });
  }
  void spawn(std::function<void()> task) override { runtime_.spawn(std::move(task)); }
  void spawn_blocking(std::function<void()> task) override { runtime_.spawn_blocking(std::move(task)); }
  void request_exit(int code) override {
    post_to_ui([ui = ui_, code]() { request_exit_on_ui(*ui, code); });
  }
  void request_restart() override {
    post_to_ui([ui = ui_]() {
      // Once an exit is under way a restart request is ignored, so it cannot turn a plain exit
      // into a restart.
      if (ui->quitting) return;
      ui->restart = true;
      request_exit_on_ui(*ui, 0);
    });
  }
  Status open_with_default_handler(const std::string& target) override {
    return env_->open_with_default_handler(target);
  }
  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard lock(ui_->labels_mutex);
    // live_labels is read under labels_mutex; a label that is not live answers null rather than a
    // handle.
    if (!ui_->live_labels.count(std::string(label))) return nullptr;
    return window_handle(std::string(label));
  }
  Status set_menu(const MenuBar& menu) override {
    // The menu is copied into the task; the null JSON only carries success back through
    // call_on_ui.
    auto r = call_on_ui([ui = ui_, menu]() -> Result<OrderedJson> {
      if (auto s = install_menu(*ui, menu); !s) return fail(s.error());
      return OrderedJson(nullptr);
    });
    if (!r) return fail(r.error());
    return ok();
  }

  // Waits for the commands still running and joins the runtime's threads.
  void shut_down_tasks() { runtime_.shutdown(); }

 private:
  std::shared_ptr<Ui> ui_;
  std::shared_ptr<platform::Env> env_;
  TaskRuntime runtime_;
};

// Ends the loop before it served anything: the setup hook failed.
void abandon_start(Ui& ui) {
  // The exit code and the quitting flag are set before the living windows are destroyed, then the
  // loop is told to end.
  ui.exit_code = 1;
  ui.quitting = true;
  for (auto& w : ui.windows)
    if (w->alive) gtk_widget_destroy(w->window);
  gtk_main_quit();
}

}  // namespace

int run_application(const Builder& builder, AppContext context, RunCallback on_run, const RunOptions& options) {
  int argc = 0;
  // With argc 0 and no argv, GTK reads no command-line options.
  if (!gtk_init_check(&argc, nullptr)) {
    std::fprintf(stderr, "[framework] cannot open a display; set DISPLAY or run under Xvfb\n");
    return 1;
  }
  // The calling thread becomes the UI thread that on_ui_thread and post_to_ui refer to.
  mark_ui_thread();

  auto ui = std::make_shared<Ui>();
  // The state is made current first, because every handler and the host find it through
  // current_ui.
  set_current_ui(ui);
  auto secret = new_launch_secret();
  if (!secret) {
    std::fprintf(stderr, "[framework] %s\n", secret.error().c_str());
    return 1;
  }
  ui->secret = *secret;
  ui->options = options;
  ui->context = std::move(context);
  // An "opener" global scope, when the capability has one, decides which links the navigation
  // policy hands to the system.
  if (auto it = ui->context.capability.global_scopes.find("opener"); it != ui->context.capability.global_scopes.end())
    ui->opener_scope = it->second;
  ui->setup = builder.setup_hook();
  ui->menu_handler = builder.menu_handler();
  ui->window_handler = builder.window_handler();
  ui->on_run = std::move(on_run);

  auto host = std::make_shared<GtkHost>(ui, builder.env());
  ui->app.emplace(host, builder.states());

  CommandTable operations = builder.build_operations(ui->context);
  install_window_operations(operations);
  ui->router = std::make_shared<CommandRouter>(std::make_shared<CommandTable>(builder.commands()),
                                               std::make_shared<CommandTable>(std::move(operations)),
                                               std::make_shared<ResolvedCapability>(ui->context.capability));

  // An empty data directory gives an ephemeral session; otherwise both the data and the cache
  // directory are passed to WebKit.
  WebKitWebsiteDataManager* data_manager =
      options.website_data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", options.website_data_dir.c_str(),
                                            "base-cache-directory", options.website_cache_dir.c_str(), nullptr);
  ui->web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  const std::string app_scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(ui->web_context, app_scheme.c_str(), on_app_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ui->web_context);
  // The app: scheme is registered as secure and CORS-enabled so its pages get a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
  if (options.automation) {
    webkit_web_context_set_automation_allowed(ui->web_context, TRUE);
    g_signal_connect(ui->web_context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  for (const auto& wc : ui->context.config.windows)
    if (wc.create) create_window(*ui, wc);

  g_unix_signal_add(SIGINT, on_unix_signal, nullptr);
  g_unix_signal_add(SIGTERM, on_unix_signal, nullptr);
  g_unix_signal_add(SIGHUP, on_unix_signal, nullptr);

  // Posted rather than called, so the setup hook and the ready event run only once gtk_main is
  // running.
  post_to_ui([ui]() {
    if (ui->setup) {
      if (auto s = ui->setup(*ui->app); !s) {
        std::fprintf(stderr, "[framework] the setup hook failed: %s\n", s.error().c_str());
        abandon_start(*ui);
        return;
      }
    }
    if (ui->on_run) ui->on_run(*ui->app, RunEvent::ready);
  });

  set_ui_loop_running(true);
  gtk_main();
  set_ui_loop_running(false);
  // The exit event comes after the loop has ended and before the tasks are joined.
  if (ui->on_run) ui->on_run(*ui->app, RunEvent::exit);
  host->shut_down_tasks();

  if (ui->restart) {
    std::fflush(nullptr);
    // Without arguments in the options, the current process's own arguments are used again.
    auto args = options.arguments.empty() ? platform::current_arguments() : options.arguments;
    // A per-user installation restarts through its `current` link, so that a
    // version installed while this one ran is the one that starts; when that
    // cannot start, the running version starts again.
    auto location = platform::find_install_location(host->env());
    if (location && location->managed) {
      auto through_current = platform::reexec_process(platform::restart_executable(*location), args);
      // reexec_process comes back only when it failed, so its error is printed and the running
      // executable is tried next.
      std::fprintf(stderr, "[framework] %s\n", through_current.error().c_str());
    }
    auto s = platform::reexec_current_process(args);
    std::fprintf(stderr, "[framework] %s\n", s.error().c_str());
    // Reached only when both re-executions failed.
    return 1;
  }
  return ui->exit_code;
}

}  // namespace marrowby::framework::gtk
