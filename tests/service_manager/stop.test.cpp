// The stop protocol against a loopback stand-in of the analysis API. Its
// waits are stepped on the manual clock of a FakeEnv; the stops of real
// processes run on the system's clock.
#include <atomic>
#include <regex>
#include <thread>

#include "platform/process.h"
#include "service_manager/fixture.h"
#include "service_manager/service_manager.h"
#include "testkit/files.h"
#include "testkit/http_test_server.h"

namespace marrowby::service_manager::testing {

using testkit::write_file;

namespace {

using namespace std::chrono_literals;
using testkit::HttpTestServer;
using testkit::RecordedRequest;
using testkit::TestResponse;

constexpr const char* kProgress = "marrowby://shutdown-progress";

class StopTest : public ServiceTest {
 protected:
  // A manager on `door` whose analysis API is the given test server; its
  // slots hold nothing unless a test launches the stand-ins.
  ServiceManager manager_for(platform::Env& door, const HttpTestServer& server) {
    make_fake_runtime();
    auto cfg = test_config();
    cfg.analysis_port = server.port();
    return ServiceManager(door, cfg, workspace_, runtime_);
  }
  std::vector<std::string> progress_texts() {
    std::vector<std::string> out;
    for (auto& [_, payload] : events_named(kProgress)) out.push_back(payload.get<std::string>());
    return out;
  }
  void write_stale_pid_files() {
    fs::create_directories(data_root_ / "run");
    for (const char* f : {"analysis.pid", "control-plane.pid", "web.pid"})
      ASSERT_TRUE(write_file(data_root_ / "run" / f, "1"));
  }
  bool no_pid_files() {
    for (const char* f : {"analysis.pid", "control-plane.pid", "web.pid"}) {
      if (fs::exists(data_root_ / "run" / f)) return false;
    }
    return true;
  }
  // Runs the graceful shutdown of `m` on a thread of its own and moves the
  // clock of `door` on by `pause` each time the protocol sleeps, `pauses`
  // times; then waits for the protocol to end.
  void shut_down_stepping(ServiceManager& m, testkit::FakeEnv& door, int pauses, std::chrono::milliseconds pause) {
    std::thread stopping([&] { shutdown_gracefully(m, app()); });
    for (int i = 0; i < pauses; ++i) {
      ASSERT_TRUE(door.wait_for_sleepers(1)) << "pause " << i;
      door.advance(pause);
    }
    stopping.join();
    EXPECT_EQ(door.sleepers(), 0u);
  }
};

TEST_F(StopTest, AnAnswerThatDoesNotDeferStopsAtOnceWithoutProgress) {
  struct Case {
    const char* name;
    TestResponse answer;
  } cases[] = {
      {"deferred false", TestResponse::json(200, R"({"deferred":false})")},
      {"not json", TestResponse::text(200, "shutting down")},
      {"deferred as text", TestResponse::json(200, R"({"deferred":"true"})")},
      {"no answer",
       [] {
         TestResponse r;
         r.close_without_response = true;
         return r;
       }()},
  };
  for (auto& c : cases) {
    HttpTestServer server([&](const RecordedRequest&) { return c.answer; });
    // A manual clock that nobody moves: the protocol must not sleep at all.
    auto clock = make_env();
    auto m = manager_for(*clock, server);
    write_stale_pid_files();
    shutdown_gracefully(m, app());
    EXPECT_TRUE(progress_texts().empty()) << c.name;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/shutdown");
    EXPECT_TRUE(no_pid_files()) << c.name;
    EXPECT_TRUE(m.is_stopping());
    EXPECT_FALSE(m.is_monitoring());
  }
}

TEST_F(StopTest, ADeferredShutdownWaitsWhileBusyAndReportsProgress) {
  std::atomic<int> polls{0};
  HttpTestServer server([&](const RecordedRequest& r) {
    if (r.path == "/shutdown") return TestResponse::json(200, R"({"deferred": true})");
    return ++polls == 1 ? TestResponse::json(200, R"({"busy":true,"active_jobs":2})")
                        : TestResponse::json(200, R"({"busy":false,"active_jobs":0})");
  });
  auto clock = make_env();
  auto m = manager_for(*clock, server);
  // Two 2-second pauses, one before each poll.
  shut_down_stepping(m, *clock, 2, 2s);
  EXPECT_EQ(progress_texts(), (std::vector<std::string>{"Waiting for analysis to finish\u2026",
                                                        "Waiting for 2 analysis job(s) to finish\u2026 (2s)",
                                                        "Analysis finished, shutting down services\u2026"}));
  EXPECT_EQ(polls.load(), 2);
  EXPECT_TRUE(no_pid_files());
  for (auto& r : server.requests()) {
    if (r.path == "/status") {
      EXPECT_EQ(r.method, "GET");
    }
  }
}

TEST_F(StopTest, ABusyServiceIsWaitedForOnlyUntilTheLimit) {
  std::atomic<int> polls{0};
  HttpTestServer server([&](const RecordedRequest& r) {
    if (r.path == "/shutdown") return TestResponse::json(200, R"({"deferred":true})");
    ++polls;
    return TestResponse::json(200, R"({"busy":true,"active_jobs":"many"})");
  });
  auto clock = make_env();
  auto m = manager_for(*clock, server);
  // Polls at 2, 4, ..., 120 seconds; at 120 more than 119 whole seconds have
  // passed, so the wait gives up there.
  shut_down_stepping(m, *clock, 60, 2s);
  EXPECT_EQ(polls.load(), 60);
  auto texts = progress_texts();
  ASSERT_EQ(texts.size(), 62u);
  EXPECT_EQ(texts.front(), "Waiting for analysis to finish\u2026");
  EXPECT_EQ(texts.back(), "Max wait exceeded, forcing shutdown\u2026");
  for (std::size_t i = 1; i + 1 < texts.size(); ++i) {
    // An unreadable job count reads as 0.
    EXPECT_EQ(texts[i], "Waiting for 0 analysis job(s) to finish\u2026 (" + std::to_string(2 * i) + "s)");
  }
}

TEST_F(StopTest, TheWaitEndsSilentlyWhenTheServiceGoesAwayAndKeepsPollingOnGarbage) {
  std::atomic<int> polls{0};
  HttpTestServer server([&](const RecordedRequest& r) {
    if (r.path == "/shutdown") return TestResponse::json(200, R"({"deferred":true})");
    int n = ++polls;
    if (n == 1) return TestResponse::text(200, "<html>busy</html>");
    TestResponse gone;
    gone.close_without_response = true;
    return gone;
  });
  auto clock = make_env();
  auto m = manager_for(*clock, server);
  shut_down_stepping(m, *clock, 2, 2s);
  EXPECT_EQ(polls.load(), 2);
  EXPECT_EQ(progress_texts(), std::vector<std::string>{"Waiting for analysis to finish\u2026"});
}

TEST_F(StopTest, StopAllIsSilentAndTerminatesEveryServiceWhenNothingListens) {
  make_fake_runtime();
  ServiceManager m(*env_, test_config(), workspace_, runtime_);
  ASSERT_TRUE(start_all(m));
  track(m);
  std::vector<std::uint32_t> pids;
  for (Service s : kServices) pids.push_back(m.service(s).process->id());
  ASSERT_TRUE(stop_all(m));
  EXPECT_TRUE(events_named(kProgress).empty());
  EXPECT_FALSE(m.has_processes());
  for (Service s : kServices) EXPECT_FALSE(m.service(s).started_at);
  for (auto pid : pids) EXPECT_FALSE(platform::process_running(pid));
  EXPECT_TRUE(no_pid_files());
}

}  // namespace
}  // namespace marrowby::service_manager::testing
