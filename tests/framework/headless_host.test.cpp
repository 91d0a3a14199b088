// The headless host: the door it was given, and tasks that end with it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "framework/app.h"
#include "framework/headless_host.h"
#include "framework/runtime.h"
#include "platform/env.h"
#include "testkit/fake_env.h"

using namespace marrowby;
using namespace marrowby::framework;

namespace {

TEST(HeadlessHost, TheHandleReachesTheEnvTheHostWasGiven) {
  auto env = std::make_shared<platform::PosixEnv>();
  AppHandle app(std::make_shared<HeadlessHost>(env), std::make_shared<StateMap>());
  EXPECT_EQ(&app.env(), env.get());
  // A copy, as a task holds it, reaches the same door.
  AppHandle copy = app;
  EXPECT_EQ(&copy.env(), env.get());
}

TEST(HeadlessHost, DestroyingTheHostStopsAndJoinsItsTasks) {
  std::atomic<int> finished{0};
  {
    auto host = std::make_shared<HeadlessHost>(std::make_shared<testkit::FakeEnv>());
    for (int i = 0; i < 3; ++i) {
      host->spawn_blocking([&] {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, this_task_stop_token(), [] { return false; });
        ++finished;
      });
    }
    EXPECT_GE(host->thread_count(), 3u);
  }
  EXPECT_EQ(finished, 3);
}

// Tasks of a test host must not wait for each other to start: a command that
// waits for a task it spawned would otherwise never finish.
TEST(HeadlessHost, EveryTaskStartsWithoutWaitingForAnother) {
  auto host = std::make_shared<HeadlessHost>(std::make_shared<testkit::FakeEnv>());
  constexpr int kTasks = 12;
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  for (int i = 0; i < kTasks; ++i) {
    host->spawn([&] {
      std::unique_lock lock(m);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return running == kTasks; });
    });
  }
  host->wait_idle();
  EXPECT_EQ(running, kTasks);
}

}  // namespace
