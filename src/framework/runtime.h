#pragma once
// The task runtime behind commands: a fixed set of worker threads for short
// tasks and a separate, growing pool for tasks that block (HTTP waits,
// archive work). Tasks are fire-and-forget; a task that throws is reported on
// the error stream and does not take a worker down.
//
// Destroying the runtime does not wait for running tasks: their threads keep
// the shared state alive and end when their task ends (or with the process).
// Call wait_idle() first when the tasks must be finished.
#include <cstddef>
#include <functional>
#include <memory>

namespace marrowby::framework {

class TaskRuntime {
 public:
  // `workers` 0 means one per hardware thread (at least 2).
  explicit TaskRuntime(std::size_t workers = 0, std::size_t max_blocking_threads = 512);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues a task for the workers; returns at once.
  void spawn(std::function<void()> task);
  // Runs a task on the blocking pool, starting a thread when none is idle;
  // returns at once.
  void spawn_blocking(std::function<void()> task);
  // Blocks until every task queued so far, and every task those spawned, has
  // ended.
  void wait_idle();
  std::size_t worker_count() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace marrowby::framework
