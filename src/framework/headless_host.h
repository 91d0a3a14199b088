#pragma once
// A Host without a window: tasks run on their own threads and are tracked so
// the caller can wait for all of them; events go to a callback. Used by the
// command-line host and by tests.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/menu.h"
#include "framework/window.h"

namespace marrowby::framework {

class HeadlessHost : public Host {
 public:
  using EventCallback = std::function<void(const std::string&, const OrderedJson&)>;
  using OpenCallback = std::function<Status(const std::string&)>;

  HeadlessHost() = default;
  ~HeadlessHost() override;

  void on_event(EventCallback cb);
  void on_open(OpenCallback cb);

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

  // Events seen so far, in order (kept when no callback is set, too).
  std::vector<std::pair<std::string, OrderedJson>> events() const;
  bool exit_requested() const;
  bool restart_requested() const;
  std::vector<std::string> opened() const;

 private:
  void run_task(std::function<void()> task);

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
  EventCallback event_cb_;
  OpenCallback open_cb_;
  std::vector<std::pair<std::string, OrderedJson>> events_;
  std::vector<std::string> opened_;
  std::vector<std::shared_ptr<Window>> windows_;
  std::optional<MenuBar> menu_;
  bool exit_requested_ = false;
  bool restart_requested_ = false;
};

}  // namespace marrowby::framework
