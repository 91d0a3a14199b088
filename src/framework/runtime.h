#pragma once
// The task runtime behind commands: up to a fixed number of worker threads
// for short tasks, each started by the first task that finds no worker idle,
// and a separate, growing pool for tasks that block (HTTP waits, archive
// work). Tasks are fire-and-forget; a task that throws is reported on
// the error stream and does not take a worker down.
//
// Every thread of the runtime is joined: shutdown() (and the destructor)
// asks the running tasks to stop through the runtime's stop token, lets the
// tasks already queued, and those they queue, run to their end, and joins
// every thread. Tasks that wait for a long time should wait on
// this_task_stop_token() so that the shutdown does not wait for them.
//
// Shut the runtime down, or destroy it, from a thread outside it. The one
// exception the runtime survives is its destruction by the last task that
// owned it (a task holding the last reference to the runtime's owner): that
// thread cannot join itself, so it alone is let go, with nothing left to do
// but return.
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

namespace marrowby::framework {

class TaskRuntime {
 public:
  // `workers` 0 means one per hardware thread (at least 2).
  explicit TaskRuntime(std::size_t workers = 0, std::size_t max_blocking_threads = 512);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues a task for the workers; returns at once. After shutdown() the
  // task is dropped with a line on the error stream.
  void spawn(std::function<void()> task);
  // Runs a task on the blocking pool, starting a thread when none is idle;
  // returns at once. After shutdown() the task is dropped as above.
  void spawn_blocking(std::function<void()> task);
  // Blocks until every task queued so far, and every task those spawned, has
  // ended.
  void wait_idle();
  // Requests stop, waits for every queued and running task to end and joins
  // every thread. Idempotent; spawning afterwards drops the task.
  void shutdown();
  std::size_t worker_count() const;
  // Threads started and not yet joined (workers and blocking threads).
  std::size_t thread_count() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The stop token of the runtime whose task runs on the calling thread; a
// token that is never stopped elsewhere. Requested once the runtime shuts
// down.
std::stop_token this_task_stop_token();

}  // namespace marrowby::framework
