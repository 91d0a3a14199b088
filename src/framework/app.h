#pragma once
// The application model that commands and modules see: the application
// handle, its typed shared states, events and tasks, and the door to the
// operating system. Nothing here touches GTK; the window backend and the
// headless host each implement Host.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "support/json.h"
#include "support/result.h"

namespace marrowby::platform {
class Env;
}

namespace marrowby::framework {

class Window;
struct MenuBar;

namespace detail {
// Marks the command call running on this thread as one that never answers
// (the application is going away under it). No effect outside a command call.
void abandon_current_reply();
}  // namespace detail

// What a running application offers its commands. Every method may be called
// from any thread.
class Host {
 public:
  virtual ~Host() = default;
  // The door to the operating system that the application was built with
  // (see platform/env.h); it outlives every task of the host.
  virtual platform::Env& env() = 0;
  // Delivers an event to the page's listeners (marshalled to the UI thread by
  // the window backend).
  virtual void emit(const std::string& event, const OrderedJson& payload) = 0;
  // Runs a task on the runtime's worker threads; returns at once. The host
  // joins its tasks when the application ends; a task that waits long should
  // wait on framework::this_task_stop_token() (framework/runtime.h), which is
  // requested then.
  virtual void spawn(std::function<void()> task) = 0;
  // Runs a task on the blocking pool; returns at once. Joined as above.
  virtual void spawn_blocking(std::function<void()> task) = 0;
  // Asks the application to exit (through its exit request, so the shutdown
  // runs first).
  virtual void request_exit(int code) = 0;
  // Asks the application to exit and start again.
  virtual void request_restart() = 0;
  // Opens a path or URL with the desktop's default handler.
  virtual Status open_with_default_handler(const std::string& target) = 0;

  // The web-view window with this label, or null when there is none (hosts
  // without windows answer null). Call from any thread; the window forwards
  // its work to the UI thread.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Installs the application menu, shown on every window without a menu of
  // its own; a menu installed before is discarded. UI thread only.
  virtual Status set_menu(const MenuBar& menu) = 0;
};

// Shared states, one per type, registered once and looked up by type.
class StateMap {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    states_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> find() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// A cheap, copyable handle to the running application.
class AppHandle {
 public:
  AppHandle(std::shared_ptr<Host> host, std::shared_ptr<StateMap> states)
      : host_(std::move(host)), states_(std::move(states)) {}

  // The shared state of type T. Looking up a state that was never registered
  // is a programming error and ends the process.
  template <class T>
  std::shared_ptr<T> state() const {
    auto s = states_->find<T>();
    if (!s) {
      std::fprintf(stderr, "state not managed: %s\n", typeid(T).name());
      std::abort();
    }
    return s;
  }
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    states_->manage<T>(std::move(value));
  }

  // Files, environment, clocks, processes, the opener and ports: every module
  // reaches the system through this, so that a test can hand in its own.
  platform::Env& env() const { return host_->env(); }
  void emit(const std::string& event, const OrderedJson& payload) const { host_->emit(event, payload); }
  void spawn(std::function<void()> task) const { host_->spawn(std::move(task)); }
  void spawn_blocking(std::function<void()> task) const { host_->spawn_blocking(std::move(task)); }
  void request_exit(int code) const { host_->request_exit(code); }
  // The call that asks for the restart never answers: the process goes away.
  void request_restart() const {
    host_->request_restart();
    detail::abandon_current_reply();
  }
  Status open_with_default_handler(const std::string& target) const { return host_->open_with_default_handler(target); }

  std::shared_ptr<Window> window(std::string_view label) const { return host_->window(label); }
  Status set_menu(const MenuBar& menu) const { return host_->set_menu(menu); }

  Host& host() const { return *host_; }
  const std::shared_ptr<Host>& host_ptr() const { return host_; }
  const std::shared_ptr<StateMap>& states() const { return states_; }

 private:
  std::shared_ptr<Host> host_;
  std::shared_ptr<StateMap> states_;
};

}  // namespace marrowby::framework
