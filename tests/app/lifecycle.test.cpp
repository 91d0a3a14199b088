// The shutdown-once routine and the exit and window triggers, the way out
// of the process, and the shell core's own commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/lifecycle.h"
#include "app/states.h"
#include "app_test_support.h"
#include "framework/invoke.h"
#include "issue_reporting_sentry/envelope.h"
#include "service_manager/crash_monitor.h"
#include "testkit/http_test_server.h"

using namespace marrowby;
using namespace marrowby::app;
using namespace marrowby::app::testing;

namespace {

TEST(ShutdownOnce, OnlyTheFirstTriggerDoesTheWork) {
  ShellFixture shell;
  EXPECT_FALSE(shell.app.state<ShutdownFlag>()->value.load());
  EXPECT_TRUE(shutdown_services_once(shell.app));
  EXPECT_TRUE(shell.app.state<ShutdownFlag>()->value.load());
  EXPECT_FALSE(shutdown_services_once(shell.app));
  EXPECT_FALSE(shutdown_services_once(shell.app));
}

TEST(ShutdownOnce, ConcurrentTriggersLetExactlyOneThrough) {
  ShellFixture shell;
  std::atomic<int> winners{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (shutdown_services_once(shell.app)) ++winners;
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
}

TEST(ShutdownOnce, OnlyWindowDestructionAndTheExitRequestTriggerIt) {
  using framework::RunEvent;
  using framework::WindowEvent;
  using framework::WindowEventKind;
  for (auto kind :
       {WindowEventKind::close_requested, WindowEventKind::resized, WindowEventKind::moved, WindowEventKind::focused,
        WindowEventKind::scale_changed, WindowEventKind::drag_drop, WindowEventKind::theme_changed}) {
    ShellFixture shell;
    handle_window_event(shell.app, "main", WindowEvent{kind});
    EXPECT_FALSE(shell.app.state<ShutdownFlag>()->value.load()) << static_cast<int>(kind);
  }
  for (auto event : {RunEvent::ready, RunEvent::exit}) {
    ShellFixture shell;
    handle_run_event(shell.app, event);
    EXPECT_FALSE(shell.app.state<ShutdownFlag>()->value.load());
  }
  {
    ShellFixture shell;
    handle_window_event(shell.app, "main", WindowEvent{WindowEventKind::destroyed});
    EXPECT_TRUE(shell.app.state<ShutdownFlag>()->value.load());
    // The exit request that follows the last window finds the work done.
    EXPECT_FALSE(shutdown_services_once(shell.app));
  }
  {
    ShellFixture shell;
    handle_run_event(shell.app, RunEvent::exit_requested);
    EXPECT_TRUE(shell.app.state<ShutdownFlag>()->value.load());
  }
}

// The way out stops the crash monitors of the slot and waits for their
// threads, once the services are stopped.
TEST(ShutdownOnce, StopsAndJoinsTheCrashMonitors) {
  ShellFixture shell;
  auto slot = shell.app.state<service_manager::ServiceManagerSlot>();
  ASSERT_TRUE(service_manager::spawn_crash_monitor(slot, shell.app));
  ASSERT_TRUE(shell.env->wait_for_sleepers(1));  // the monitor waits for its first look
  EXPECT_EQ(slot->crash_monitors().watching(), 1);

  EXPECT_TRUE(shutdown_services_once(shell.app));
  EXPECT_EQ(slot->crash_monitors().watching(), 0);
  EXPECT_EQ(shell.env->sleepers(), 0u);
}

// A tracker that holds every request until the test lets it answer, and lets
// go when it goes out of scope, so that no handler is left waiting.
class HeldTracker {
 public:
  HeldTracker()
      : held_(std::make_shared<Held>()), server_([held = held_](const testkit::RecordedRequest&) {
          std::unique_lock lock(held->mutex);
          held->changed.wait(lock, [&] { return held->released; });
          return testkit::TestResponse::json(200, R"({"id":"x"})");
        }) {}
  ~HeldTracker() { release(); }
  void release() {
    {
      std::lock_guard lock(held_->mutex);
      held_->released = true;
    }
    held_->changed.notify_all();
  }
  std::string envelope_url() const { return server_.url("/api/42/envelope/?sentry_key=k"); }
  bool wait_for_request() const { return server_.wait_for_requests(1); }

 private:
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };
  std::shared_ptr<Held> held_;
  testkit::HttpTestServer server_;
};

// The window's way out: the end of the loop (also before a restart, which
// replaces the process) waits on the clock of the application's door for
// the report still being delivered, and has joined its delivery when it
// returns.
TEST(ShutdownOnce, TheEndOfTheLoopWaitsForReportsInFlight) {
  ShellFixture shell;
  HeldTracker tracker;
  issue_reporting_sentry::SentryConfig config;
  config.envelope_url = tracker.envelope_url();
  config.environment = "test";
  issue_reporting_sentry::SentryReporter(config).capture(issue_reporting::IssueEvent{});
  ASSERT_TRUE(tracker.wait_for_request());

  auto exiting = std::async(std::launch::async, [&] { handle_run_event(shell.app, framework::RunEvent::exit); });
  // It waits on the application's door, not on the system's clock.
  ASSERT_TRUE(shell.env->wait_for_sleepers(1));
  EXPECT_EQ(exiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  tracker.release();
  exiting.get();
  EXPECT_TRUE(issue_reporting_sentry::wait_for_deliveries(*shell.env, std::chrono::milliseconds(0)));
}

TEST(ShellCommands, TheTableHoldsTheRegisteredModulesOnly) {
  auto table = build_command_table();
  for (const char* name : {"get_startup_info", "clear_startup_recovery_guards", "restart_app"})
    EXPECT_NE(table.find(name), nullptr) << name;
  for (const char* name : {"nope", "Restart_app", "restart_app "}) EXPECT_EQ(table.find(name), nullptr) << name;
}

TEST(ShellCommands, RestartAppNeverAnswersAndAsksForARestart) {
  ShellFixture shell;
  auto table = build_command_table();
  std::atomic<int> calls{0};
  std::atomic<bool> answered{false};
  ASSERT_TRUE(framework::dispatch_command(table,
                                          framework::Invocation{"restart_app", OrderedJson::object(), {"main", true}},
                                          shell.app, [&](std::optional<Result<OrderedJson>> a) {
                                            ++calls;
                                            answered = a.has_value();
                                          }));
  shell.host->wait_idle();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(shell.host->restart_requested());
}

}  // namespace
