#include "framework/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace marrowby::framework {

namespace {
constexpr auto kBlockingIdleLinger = std::chrono::seconds(10);

thread_local std::stop_token t_task_stop;
}  // namespace

std::stop_token this_task_stop_token() { return t_task_stop; }

struct TaskRuntime::Shared {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable blocking_work;
  std::condition_variable idle;
  std::deque<std::function<void()>> queue;
  std::deque<std::function<void()>> blocking_queue;
  std::size_t workers = 0;
  std::size_t workers_started = 0;
  std::size_t workers_idle = 0;
  std::size_t blocking_threads = 0;  // blocking loops not yet left
  std::size_t blocking_idle = 0;
  std::size_t max_blocking = 0;
  std::size_t outstanding = 0;  // queued or running, both pools
  // Shutting down: threads leave once their queue is empty. Stopped: every
  // thread is joined and new tasks are dropped.
  bool stopping = false;
  bool stopped = false;
  std::stop_source stop;
  // Threads started and not yet joined, and the blocking threads that left
  // their loop since the last reaping.
  std::unordered_map<std::thread::id, std::jthread> threads;
  std::vector<std::thread::id> ended;

  static void run_one(std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[runtime] task failed with an unknown exception\n");
    }
  }

  // Counts the task as done before its captures are released: releasing them
  // may destroy the runtime's owner (and shut the runtime down) on this very
  // thread, which must then find nothing waiting for it.
  void finish(std::function<void()>& task) {
    {
      std::lock_guard lock(mutex);
      if (--outstanding == 0) idle.notify_all();
    }
    task = nullptr;
  }

  void start_thread(void (*loop)(std::shared_ptr<Shared>), const std::shared_ptr<Shared>& self) {
    std::jthread thread([loop, self] { loop(self); });
    const auto id = thread.get_id();
    threads.emplace(id, std::move(thread));
  }

  static void worker_loop(std::shared_ptr<Shared> self) {
    t_task_stop = self->stop.get_token();
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(self->mutex);
        ++self->workers_idle;
        self->work.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
        --self->workers_idle;
        if (self->queue.empty()) return;  // stopping and drained
        task = std::move(self->queue.front());
        self->queue.pop_front();
      }
      run_one(task);
      self->finish(task);
    }
  }

  static void blocking_loop(std::shared_ptr<Shared> self) {
    t_task_stop = self->stop.get_token();
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(self->mutex);
        ++self->blocking_idle;
        bool got = self->blocking_work.wait_for(lock, kBlockingIdleLinger,
                                                [&] { return self->stopping || !self->blocking_queue.empty(); });
        --self->blocking_idle;
        if (!got || self->blocking_queue.empty()) {
          --self->blocking_threads;
          self->ended.push_back(std::this_thread::get_id());
          return;
        }
        task = std::move(self->blocking_queue.front());
        self->blocking_queue.pop_front();
      }
      run_one(task);
      self->finish(task);
    }
  }

  // Queues a blocking task; the caller holds the mutex. Queued tasks beyond
  // the idle threads each get a thread, up to the cap; past the cap they wait
  // for a thread to come free.
  void queue_blocking(std::function<void()> task, const std::shared_ptr<Shared>& self) {
    ++outstanding;
    blocking_queue.push_back(std::move(task));
    if (blocking_queue.size() > blocking_idle && blocking_threads < max_blocking) {
      ++blocking_threads;
      start_thread(&Shared::blocking_loop, self);
    }
    blocking_work.notify_one();
  }

  // The threads of blocking loops that have ended, out of the table, for the
  // caller to join without the mutex.
  std::vector<std::jthread> take_ended() {
    std::vector<std::jthread> out;
    for (const auto& id : ended) {
      if (auto it = threads.find(id); it != threads.end()) {
        out.push_back(std::move(it->second));
        threads.erase(it);
      }
    }
    ended.clear();
    return out;
  }
};

namespace {

void report_dropped() { std::fprintf(stderr, "[runtime] task dropped: the runtime has shut down\n"); }

}  // namespace

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t max_blocking_threads) : shared_(std::make_shared<Shared>()) {
  if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  std::lock_guard lock(shared_->mutex);
  shared_->workers = workers;
  shared_->max_blocking = std::max<std::size_t>(1, max_blocking_threads);
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(std::function<void()> task) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->stopped) return report_dropped();
  if (shared_->stopping) {
    // The workers may have left already; a blocking thread runs it, and the
    // shutdown joins that thread too.
    shared_->queue_blocking(std::move(task), shared_);
    return;
  }
  ++shared_->outstanding;
  shared_->queue.push_back(std::move(task));
  // A worker starts with the first task that finds none idle, so that a
  // process whose tasks all block, or that runs none, starts no worker.
  if (shared_->queue.size() > shared_->workers_idle && shared_->workers_started < shared_->workers) {
    ++shared_->workers_started;
    shared_->start_thread(&Shared::worker_loop, shared_);
  }
  shared_->work.notify_one();
}

void TaskRuntime::spawn_blocking(std::function<void()> task) {
  std::vector<std::jthread> ended;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return report_dropped();
    ended = shared_->take_ended();
    shared_->queue_blocking(std::move(task), shared_);
  }
  for (auto& t : ended) t.join();
}

void TaskRuntime::wait_idle() {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return shared_->outstanding == 0; });
}

void TaskRuntime::shutdown() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    shared_->stopping = true;
    shared_->stop.request_stop();
    shared_->work.notify_all();
    shared_->blocking_work.notify_all();
  }
  // Tasks still running may start threads of their own; they are joined in
  // the next round.
  for (;;) {
    std::vector<std::jthread> batch;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->threads.empty()) {
        shared_->stopped = true;
        return;
      }
      for (auto& [id, thread] : shared_->threads) batch.push_back(std::move(thread));
      shared_->threads.clear();
      shared_->ended.clear();
    }
    for (auto& t : batch) {
      // Only the last owner's task can get here on a thread of its own; it
      // has nothing left to run and returns right after.
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
  }
}

std::size_t TaskRuntime::worker_count() const { return shared_->workers; }

std::size_t TaskRuntime::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads.size();
}

}  // namespace marrowby::framework
