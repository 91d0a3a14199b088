#pragma once
// The application builder: everything the shell registers before the
// framework builds the application from the compiled context and runs its
// event loop. Plain data and callbacks; a backend (the GTK window backend, or
// a headless host) turns it into a running application.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/command.h"
#include "framework/context.h"

namespace marrowby::framework {

// Events of the event loop that the run callback sees.
enum class RunEvent {
  ready,           // the loop runs; the setup hook has run
  exit_requested,  // the application is about to exit (last window closed, quit, restart)
  exit,            // the loop has ended
};

enum class WindowEventKind {
  close_requested,
  destroyed,
  resized,
  moved,
  focused,
  scale_changed,
  drag_drop,
  theme_changed,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::destroyed;
};

using SetupHook = std::function<Status(const AppHandle&)>;
using MenuHandler = std::function<void(const AppHandle&, std::string_view item_id)>;
using WindowHandler = std::function<void(const AppHandle&, std::string_view window_label, const WindowEvent&)>;
using RunCallback = std::function<void(const AppHandle&, RunEvent)>;

// A plugin adds framework operations ("<name>:<operation>") when the
// application is built; it may read the context (e.g. its global scope).
struct Plugin {
  std::string name;
  std::function<void(CommandTable& operations, const AppContext& context)> install;
};

class Builder {
 public:
  // `env` becomes the application handle's env() once the application runs.
  explicit Builder(std::shared_ptr<platform::Env> env) : env_(std::move(env)), states_(std::make_shared<StateMap>()) {}

  // Registers a shared state under its type (one per type).
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_->manage<T>(std::move(value));
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  Builder& plugin(Plugin p) {
    plugins_.push_back(std::move(p));
    return *this;
  }
  Builder& invoke_handler(CommandTable commands) {
    commands_ = std::move(commands);
    return *this;
  }
  Builder& on_menu_event(MenuHandler handler) {
    menu_handler_ = std::move(handler);
    return *this;
  }
  Builder& on_window_event(WindowHandler handler) {
    window_handler_ = std::move(handler);
    return *this;
  }

  const std::shared_ptr<platform::Env>& env() const { return env_; }
  const std::shared_ptr<StateMap>& states() const { return states_; }
  const SetupHook& setup_hook() const { return setup_; }
  const std::vector<Plugin>& plugins() const { return plugins_; }
  const CommandTable& commands() const { return commands_; }
  const MenuHandler& menu_handler() const { return menu_handler_; }
  const WindowHandler& window_handler() const { return window_handler_; }

  // The framework's and the plugins' operations for this context.
  CommandTable build_operations(const AppContext& context) const;

 private:
  std::shared_ptr<platform::Env> env_;
  std::shared_ptr<StateMap> states_;
  SetupHook setup_;
  std::vector<Plugin> plugins_;
  CommandTable commands_;
  MenuHandler menu_handler_;
  WindowHandler window_handler_;
};

// The core operations every application has: events ("event:listen",
// "event:unlisten", "event:emit", "event:emit_to") and the application's
// identity ("app:name", "app:version", "app:identifier").
void install_core_operations(CommandTable& operations, const AppContext& context);

// The opener: "opener:open_url" {url} (held against the capability's global
// scope "opener") and "opener:reveal_item_in_dir" {path}.
Plugin opener_plugin();

}  // namespace marrowby::framework
