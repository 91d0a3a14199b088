// The shutdown-once routine and the exit and window triggers, and the shell
// core's own commands.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/lifecycle.h"
#include "app/states.h"
#include "app_test_support.h"
#include "framework/invoke.h"
#include "issue_reporting_sentry/envelope.h"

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
  for (auto kind : {WindowEventKind::close_requested, WindowEventKind::resized, WindowEventKind::moved,
                    WindowEventKind::focused, WindowEventKind::scale_changed, WindowEventKind::drag_drop,
                    WindowEventKind::theme_changed}) {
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

// A tracker that takes the connection and never answers: the post stays in
// flight until its time-out.
class SilentTracker {
 public:
  SilentTracker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on the loopback interface");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentTracker() { ::close(fd_); }
  std::string envelope_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/42/envelope/?sentry_key=k";
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The window's way out: the end of the loop (also before a restart, which
// replaces the process) waits for the report still being delivered.
TEST(ShutdownOnce, TheEndOfTheLoopWaitsForReportsInFlight) {
  ShellFixture shell;
  SilentTracker tracker;
  issue_reporting_sentry::SentryConfig config;
  config.envelope_url = tracker.envelope_url();
  config.environment = "test";
  issue_reporting_sentry::SentryReporter(config).capture(issue_reporting::IssueEvent{});
  ASSERT_FALSE(issue_reporting_sentry::wait_for_deliveries(std::chrono::milliseconds(0)));

  handle_run_event(shell.app, framework::RunEvent::exit);
  EXPECT_TRUE(issue_reporting_sentry::wait_for_deliveries(std::chrono::milliseconds(0)));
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
  ASSERT_TRUE(framework::dispatch_command(
      table, framework::Invocation{"restart_app", OrderedJson::object(), {"main", true}}, shell.app,
      [&](std::optional<Result<OrderedJson>> a) {
        ++calls;
        answered = a.has_value();
      }));
  shell.host->wait_idle();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(shell.host->restart_requested());
}

}  // namespace
