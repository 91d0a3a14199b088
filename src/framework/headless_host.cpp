/*
 * Stands in for the windowed host: events, opened targets and exit or restart requests are
 * recorded under one mutex for later reading, and forwarded to optional callbacks where one is
 * set. Tasks run on the owned TaskRuntime, and windows are whatever objects the caller added. The
 * destructor shuts the runtime down before the other members go.
 */
#include "framework/headless_host.h"

#include "platform/env.h"

namespace marrowby::framework {

HeadlessHost::HeadlessHost(std::shared_ptr<platform::Env> env) : env_(std::move(env)) {}

// Joins the tasks' threads while everything they may use is still here.
HeadlessHost::~HeadlessHost() { runtime_.shutdown(); }

void HeadlessHost::on_event(EventCallback cb) {
  std::lock_guard lock(mutex_);
  event_cb_ = std::move(cb);
}

void HeadlessHost::on_open(OpenCallback cb) {
  std::lock_guard lock(mutex_);
  open_cb_ = std::move(cb);
}

// The event is recorded under the lock, but the callback runs after the lock is released, so it
// may call back into the host without deadlocking.
void HeadlessHost::emit(const std::string& event, const OrderedJson& payload) {
  EventCallback cb;
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
    cb = event_cb_;
  }
  if (cb) cb(event, payload);
}

// Both kinds of task go to the runtime's blocking pool alike.
void HeadlessHost::spawn(std::function<void()> task) { runtime_.spawn_blocking(std::move(task)); }
void HeadlessHost::spawn_blocking(std::function<void()> task) { runtime_.spawn_blocking(std::move(task)); }

// Only records the request; the exit code is dropped.
void HeadlessHost::request_exit(int) {
  std::lock_guard lock(mutex_);
  exit_requested_ = true;
}

void HeadlessHost::request_restart() {
  std::lock_guard lock(mutex_);
  restart_requested_ = true;
}

// The target is recorded even when a callback then fails; with no callback the call succeeds.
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

// Answers the first added window with that label, or null.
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

void HeadlessHost::wait_idle() { runtime_.wait_idle(); }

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
