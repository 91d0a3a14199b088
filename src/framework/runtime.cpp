#include "framework/runtime.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace marrowby::framework {

namespace {
constexpr auto kBlockingIdleLinger = std::chrono::seconds(10);
}

struct TaskRuntime::Shared {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable blocking_work;
  std::condition_variable idle;
  std::deque<std::function<void()>> queue;
  std::deque<std::function<void()>> blocking_queue;
  std::size_t workers = 0;
  std::size_t blocking_threads = 0;
  std::size_t blocking_idle = 0;
  std::size_t max_blocking = 0;
  std::size_t outstanding = 0;  // queued or running, both pools
  bool stopping = false;

  static void run_one(std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[runtime] task failed with an unknown exception\n");
    }
  }

  void finished() {
    std::lock_guard lock(mutex);
    if (--outstanding == 0) idle.notify_all();
  }

  static void worker_loop(std::shared_ptr<Shared> self) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(self->mutex);
        self->work.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
        if (self->queue.empty()) return;  // stopping and drained
        task = std::move(self->queue.front());
        self->queue.pop_front();
      }
      run_one(task);
      task = nullptr;
      self->finished();
    }
  }

  static void blocking_loop(std::shared_ptr<Shared> self) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(self->mutex);
        ++self->blocking_idle;
        bool got = self->blocking_work.wait_for(lock, kBlockingIdleLinger, [&] {
          return self->stopping || !self->blocking_queue.empty();
        });
        --self->blocking_idle;
        if (!got || self->blocking_queue.empty()) {
          --self->blocking_threads;
          return;
        }
        task = std::move(self->blocking_queue.front());
        self->blocking_queue.pop_front();
      }
      run_one(task);
      task = nullptr;
      self->finished();
    }
  }
};

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t max_blocking_threads)
    : shared_(std::make_shared<Shared>()) {
  if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  shared_->workers = workers;
  shared_->max_blocking = std::max<std::size_t>(1, max_blocking_threads);
  for (std::size_t i = 0; i < workers; ++i) std::thread(Shared::worker_loop, shared_).detach();
}

TaskRuntime::~TaskRuntime() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  shared_->work.notify_all();
  shared_->blocking_work.notify_all();
}

void TaskRuntime::spawn(std::function<void()> task) {
  std::lock_guard lock(shared_->mutex);
  ++shared_->outstanding;
  shared_->queue.push_back(std::move(task));
  shared_->work.notify_one();
}

void TaskRuntime::spawn_blocking(std::function<void()> task) {
  std::lock_guard lock(shared_->mutex);
  ++shared_->outstanding;
  shared_->blocking_queue.push_back(std::move(task));
  // Queued tasks beyond the idle threads each get a thread, up to the cap;
  // past the cap they wait for a thread to come free.
  if (shared_->blocking_queue.size() > shared_->blocking_idle &&
      shared_->blocking_threads < shared_->max_blocking) {
    ++shared_->blocking_threads;
    std::thread(Shared::blocking_loop, shared_).detach();
  }
  shared_->blocking_work.notify_one();
}

void TaskRuntime::wait_idle() {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return shared_->outstanding == 0; });
}

std::size_t TaskRuntime::worker_count() const { return shared_->workers; }

}  // namespace marrowby::framework
