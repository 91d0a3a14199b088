#include "framework/headless_host.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace marrowby::framework {

HeadlessHost::~HeadlessHost() { wait_idle(); }

void HeadlessHost::on_event(EventCallback cb) {
  std::lock_guard lock(mutex_);
  event_cb_ = std::move(cb);
}

void HeadlessHost::on_open(OpenCallback cb) {
  std::lock_guard lock(mutex_);
  open_cb_ = std::move(cb);
}

void HeadlessHost::emit(const std::string& event, const OrderedJson& payload) {
  EventCallback cb;
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
    cb = event_cb_;
  }
  if (cb) cb(event, payload);
}

void HeadlessHost::run_task(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  std::thread([this, task = std::move(task)]() mutable {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[runtime] task failed with an unknown exception\n");
    }
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

void HeadlessHost::spawn(std::function<void()> task) { run_task(std::move(task)); }
void HeadlessHost::spawn_blocking(std::function<void()> task) { run_task(std::move(task)); }

void HeadlessHost::request_exit(int) {
  std::lock_guard lock(mutex_);
  exit_requested_ = true;
}

void HeadlessHost::request_restart() {
  std::lock_guard lock(mutex_);
  restart_requested_ = true;
}

Status HeadlessHost::open_with_default_handler(const std::string& target) {
  OpenCallback cb;
  {
    std::lock_guard lock(mutex_);
    opened_.push_back(target);
    cb = open_cb_;
  }
  if (cb) return cb(target);
  return ok();
}

std::shared_ptr<Window> HeadlessHost::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

Status HeadlessHost::set_menu(const MenuBar& menu) {
  std::lock_guard lock(mutex_);
  menu_ = menu;
  return ok();
}

void HeadlessHost::add_window(std::shared_ptr<Window> window) {
  std::lock_guard lock(mutex_);
  windows_.push_back(std::move(window));
}

std::optional<MenuBar> HeadlessHost::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

void HeadlessHost::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

std::vector<std::pair<std::string, OrderedJson>> HeadlessHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool HeadlessHost::exit_requested() const {
  std::lock_guard lock(mutex_);
  return exit_requested_;
}

bool HeadlessHost::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_requested_;
}

std::vector<std::string> HeadlessHost::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace marrowby::framework
