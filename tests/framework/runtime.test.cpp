// The task runtime: workers, the growing blocking pool, waiting for idle and
// a shutdown that joins every thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "framework/runtime.h"
#include "framework/thread.h"

#include <pthread.h>

using namespace marrowby::framework;

namespace {

TEST(TaskRuntime, WaitIdleCoversTasksSpawnedByTasks) {
  TaskRuntime rt(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    rt.spawn([&] {
      rt.spawn_blocking([&] {
        rt.spawn([&] { ++done; });
        ++done;
      });
      ++done;
    });
  }
  rt.wait_idle();
  EXPECT_EQ(done, 60);
}

TEST(TaskRuntime, BlockingTasksGetTheirOwnThreadsBeyondTheWorkers) {
  // Eight blocking tasks that only finish once all eight run at the same
  // time: impossible unless the blocking pool grows past the two workers.
  TaskRuntime rt(2);
  constexpr int kTasks = 8;
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn_blocking([&] {
      std::unique_lock lock(m);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return running == kTasks; });
    });
  }
  rt.wait_idle();
  EXPECT_EQ(running, kTasks);
}

TEST(TaskRuntime, AWorkerStartsOnlyForATaskThatFindsNoneIdle) {
  TaskRuntime rt(2);
  EXPECT_EQ(rt.thread_count(), 0u);
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  auto hold = [&] {
    std::unique_lock lock(m);
    ++running;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto wait_running = [&](int n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return running == n; });
  };
  rt.spawn(hold);
  wait_running(1);
  EXPECT_EQ(rt.thread_count(), 1u);
  rt.spawn(hold);
  wait_running(2);
  EXPECT_EQ(rt.thread_count(), 2u);
  // Both workers are busy and there are no more: the next tasks queue.
  std::atomic<int> queued_ran{0};
  for (int i = 0; i < 3; ++i) rt.spawn([&] { ++queued_ran; });
  EXPECT_EQ(rt.thread_count(), 2u);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  rt.wait_idle();
  EXPECT_EQ(queued_ran, 3);
  // However many tasks follow, the workers stay at their number.
  for (int i = 0; i < 3; ++i) rt.spawn([&] { ++queued_ran; });
  rt.wait_idle();
  EXPECT_EQ(queued_ran, 6);
  EXPECT_EQ(rt.thread_count(), 2u);
}

TEST(TaskRuntime, AThrowingTaskDoesNotStopTheWorkers) {
  TaskRuntime rt(1);
  std::atomic<int> after{0};
  rt.spawn([] { throw std::runtime_error("task failed on purpose"); });
  for (int i = 0; i < 5; ++i) rt.spawn([&] { ++after; });
  rt.wait_idle();
  EXPECT_EQ(after, 5);
}

// Waits, on the runtime's stop token, until the runtime shuts down.
void wait_for_stop() {
  std::stop_token stop = this_task_stop_token();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

TEST(TaskRuntimeShutdown, StopsRunningTasksRunsQueuedOnesAndJoinsEveryThread) {
  std::atomic<int> stopped{0};
  std::atomic<int> queued_ran{0};
  {
    TaskRuntime rt(1);
    // Two tasks that only end once stopped, one on each pool; while the
    // single worker is busy, the next two tasks stay queued.
    rt.spawn([&] {
      wait_for_stop();
      ++stopped;
    });
    rt.spawn_blocking([&] {
      wait_for_stop();
      ++stopped;
    });
    rt.spawn([&] { ++queued_ran; });
    rt.spawn([&] { ++queued_ran; });
    EXPECT_GE(rt.thread_count(), 2u);
    rt.shutdown();
    // Every task has ended by now, not merely been told to.
    EXPECT_EQ(stopped, 2);
    EXPECT_EQ(queued_ran, 2);
    EXPECT_EQ(rt.thread_count(), 0u);
  }
  EXPECT_EQ(stopped, 2);
}

TEST(TaskRuntimeShutdown, DestroyingTheRuntimeWaitsForItsTasks) {
  std::atomic<bool> finished{false};
  {
    TaskRuntime rt(2);
    rt.spawn_blocking([&] {
      wait_for_stop();
      finished = true;
    });
  }
  EXPECT_TRUE(finished);
}

TEST(TaskRuntimeShutdown, TasksSpawnedWhileShuttingDownStillRun) {
  std::atomic<bool> late_ran{false};
  TaskRuntime rt(1);
  rt.spawn_blocking([&] {
    wait_for_stop();
    // The workers may be gone already; the task must run all the same.
    rt.spawn([&] { late_ran = true; });
  });
  rt.shutdown();
  EXPECT_TRUE(late_ran);
  EXPECT_EQ(rt.thread_count(), 0u);
}

TEST(TaskRuntimeShutdown, TasksSpawnedAfterTheShutdownAreDroppedWithoutHangingWaits) {
  TaskRuntime rt(1);
  rt.shutdown();
  std::atomic<bool> ran{false};
  rt.spawn([&] { ran = true; });
  rt.spawn_blocking([&] { ran = true; });
  rt.wait_idle();
  EXPECT_FALSE(ran);
  EXPECT_EQ(rt.thread_count(), 0u);
  rt.shutdown();  // again: nothing to do
}

// The owner of a runtime can be released by the last task that refers to it,
// so the runtime may be destroyed on one of its own threads.
TEST(TaskRuntimeShutdown, TheLastOwnerMayBeATaskOfTheRuntime) {
  std::promise<void> destroyed;
  struct Owner {
    std::shared_ptr<TaskRuntime> runtime;
    std::promise<void>* destroyed = nullptr;
    ~Owner() {
      runtime.reset();
      destroyed->set_value();
    }
  };
  auto owner = std::make_shared<Owner>();
  owner->runtime = std::make_shared<TaskRuntime>(2);
  owner->destroyed = &destroyed;
  std::weak_ptr<Owner> watch = owner;
  TaskRuntime& runtime = *owner->runtime;
  runtime.spawn([owner = std::move(owner)] {});
  destroyed.get_future().wait();
  EXPECT_TRUE(watch.expired());
}

TEST(TaskRuntimeShutdown, OnlyTasksSeeAStopToken) {
  EXPECT_FALSE(this_task_stop_token().stop_possible());
  TaskRuntime rt(1);
  std::promise<bool> possible;
  rt.spawn([&] { possible.set_value(this_task_stop_token().stop_possible()); });
  EXPECT_TRUE(possible.get_future().get());
}

TEST(SizedThread, RunsWithTheRequestedStackAndReportsExceptions) {
  std::size_t stack = 0;
  auto outcome = run_on_sized_thread("ctx-test", 8 * 1024 * 1024, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_FALSE(outcome.failure.has_value());
  EXPECT_GE(stack, 8u * 1024 * 1024);

  auto failed = run_on_sized_thread("ctx-test", 8 * 1024 * 1024, [] { throw std::logic_error("bad version"); });
  ASSERT_TRUE(failed.failure.has_value());
  EXPECT_EQ(*failed.failure, ThreadFailure::failed);
  EXPECT_EQ(failed.detail, "bad version");
}

}  // namespace
