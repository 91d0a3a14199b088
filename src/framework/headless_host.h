#pragma once
// A Host without a window: every task gets a thread of the runtime's blocking
// pool (so tasks never wait for each other to start), the caller can wait for
// all of them, and destroying the host joins every thread; events go to a
// callback. Used by the command-line host and by tests.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/menu.h"
#include "framework/runtime.h"
#include "framework/window.h"

namespace marrowby::framework {

class HeadlessHost : public Host {
 public:
  using EventCallback = std::function<void(const std::string&, const OrderedJson&)>;
  using OpenCallback = std::function<Status(const std::string&)>;

  // `env` is what the application handle's env() answers.
  explicit HeadlessHost(std::shared_ptr<platform::Env> env);
  ~HeadlessHost() override;

  void on_event(EventCallback cb);
  void on_open(OpenCallback cb);

  platform::Env& env() override { return *env_; }
  void emit(const std::string& event, const OrderedJson& payload) override;
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> task) override;
  void request_exit(int code) override;
  void request_restart() override;
  Status open_with_default_handler(const std::string& target) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  Status set_menu(const MenuBar& menu) override;

  // Windows that window() answers by label (tests add stand-ins).
  void add_window(std::shared_ptr<Window> window);
  // The menu installed last, if any.
  std::optional<MenuBar> menu() const;

  // Blocks until every spawned task (and the tasks they spawned) has ended.
  void wait_idle();
  // Threads of the host's runtime not yet joined.
  std::size_t thread_count() const { return runtime_.thread_count(); }

  // Events seen so far, in order (kept when no callback is set, too).
  std::vector<std::pair<std::string, OrderedJson>> events() const;
  bool exit_requested() const;
  bool restart_requested() const;
  std::vector<std::string> opened() const;

 private:
  std::shared_ptr<platform::Env> env_;
  mutable std::mutex mutex_;
  EventCallback event_cb_;
  OpenCallback open_cb_;
  std::vector<std::pair<std::string, OrderedJson>> events_;
  std::vector<std::string> opened_;
  std::vector<std::shared_ptr<Window>> windows_;
  std::optional<MenuBar> menu_;
  bool exit_requested_ = false;
  bool restart_requested_ = false;
  // Last, so that its threads are joined before anything they use goes away.
  TaskRuntime runtime_{1};
};

}  // namespace marrowby::framework
