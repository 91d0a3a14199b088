#include "framework/gtk/ui_thread.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace marrowby::framework::gtk {

namespace {
std::atomic<bool> g_loop_running{false};
std::thread::id g_ui_thread;

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}
}  // namespace

void mark_ui_thread() { g_ui_thread = std::this_thread::get_id(); }
bool on_ui_thread() { return std::this_thread::get_id() == g_ui_thread; }
void set_ui_loop_running(bool running) { g_loop_running = running; }
bool ui_loop_running() { return g_loop_running; }

void post_to_ui(std::function<void()> fn) {
  // g_idle_add keeps the order of posts from one thread, and is safe from any
  // thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

Result<OrderedJson> call_on_ui(std::function<Result<OrderedJson>()> fn) {
  if (on_ui_thread()) return fn();
  if (!ui_loop_running()) return fail(std::string("the application is not running"));
  auto promise = std::make_shared<std::promise<Result<OrderedJson>>>();
  auto future = promise->get_future();
  post_to_ui([promise, fn = std::move(fn)]() { promise->set_value(fn()); });
  // The loop may end with the call still queued; check now and then so the
  // caller is not left waiting for good.
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (!ui_loop_running()) return fail(std::string("the application is not running"));
  }
  return future.get();
}

}  // namespace marrowby::framework::gtk
