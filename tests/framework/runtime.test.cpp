// The task runtime: workers, the growing blocking pool and waiting for idle.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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

TEST(TaskRuntime, AThrowingTaskDoesNotStopTheWorkers) {
  TaskRuntime rt(1);
  std::atomic<int> after{0};
  rt.spawn([] { throw std::runtime_error("task failed on purpose"); });
  for (int i = 0; i < 5; ++i) rt.spawn([&] { ++after; });
  rt.wait_idle();
  EXPECT_EQ(after, 5);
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
