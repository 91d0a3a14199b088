// The stop protocol against a loopback stand-in of the analysis API.
#include <atomic>
#include <regex>

#include "platform/process.h"
#include "service_manager/fixture.h"
#include "service_manager/service_manager.h"
#include "support/io.h"
#include "testkit/http_test_server.h"

namespace marrowby::service_manager::testing {
namespace {

using namespace std::chrono_literals;
using testkit::HttpTestServer;
using testkit::RecordedRequest;
using testkit::TestResponse;

constexpr const char* kProgress = "marrowby://shutdown-progress";

class StopTest : public ServiceTest {
 protected:
  // A manager whose analysis API is the given test server; its slots hold
  // nothing unless a test launches the stand-ins.
  ServiceManager manager_for(const HttpTestServer& server) {
    make_fake_runtime();
    auto cfg = test_config();
    cfg.analysis_port = server.port();
    return ServiceManager(cfg, workspace_, runtime_);
  }
  std::vector<std::string> progress_texts() {
    std::vector<std::string> out;
    for (auto& [_, payload] : events_named(kProgress)) out.push_back(payload.get<std::string>());
    return out;
  }
  void write_stale_pid_files() {
    fs::create_directories(data_root_ / "run");
    for (const char* f : {"analysis.pid", "control-plane.pid", "web.pid"}) ASSERT_TRUE(write_file(data_root_ / "run" / f, "1"));
  }
  bool no_pid_files() {
    for (const char* f : {"analysis.pid", "control-plane.pid", "web.pid"}) {
      if (fs::exists(data_root_ / "run" / f)) return false;
    }
    return true;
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
      {"no answer", [] {
         TestResponse r;
         r.close_without_response = true;
         return r;
       }()},
  };
  for (auto& c : cases) {
    HttpTestServer server([&](const RecordedRequest&) { return c.answer; });
    auto m = manager_for(server);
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
  auto m = manager_for(server);
  ASSERT_TRUE(start_all(m));
  track(m);
  const auto t0 = Clock::now();
  shutdown_gracefully(m, app());
  EXPECT_GE(Clock::now() - t0, 4s);  // two 2-second pauses before the two polls
  auto texts = progress_texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Waiting for analysis to finish\u2026");
  // About two seconds after the deferral (more on a loaded machine).
  std::smatch secs;
  ASSERT_TRUE(std::regex_match(texts[1], secs, std::regex("Waiting for 2 analysis job\\(s\\) to finish\u2026 \\((\\d+)s\\)")))
      << texts[1];
  EXPECT_GE(std::stoi(secs[1]), 2);
  EXPECT_EQ(texts[2], "Analysis finished, shutting down services\u2026");
  EXPECT_FALSE(m.has_processes());
  EXPECT_TRUE(no_pid_files());
  for (auto& r : server.requests()) {
    if (r.path == "/status") {
      EXPECT_EQ(r.method, "GET");
    }
  }
}

TEST_F(StopTest, ABusyServiceIsWaitedForOnlyUntilTheLimit) {
  HttpTestServer server([&](const RecordedRequest& r) {
    if (r.path == "/shutdown") return TestResponse::json(200, R"({"deferred":true})");
    return TestResponse::json(200, R"({"busy":true,"active_jobs":"many"})");
  });
  auto m = manager_for(server);
  StopTimings t;
  t.poll_pause = 200ms;
  t.max_wait = 1s;
  framework::AppHandle handle = app();
  ASSERT_TRUE(run_stop_protocol(m, &handle, t));
  auto texts = progress_texts();
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts.front(), "Waiting for analysis to finish\u2026");
  EXPECT_EQ(texts.back(), "Max wait exceeded, forcing shutdown\u2026");
  for (std::size_t i = 1; i + 1 < texts.size(); ++i) {
    // An unreadable job count reads as 0.
    EXPECT_EQ(texts[i].rfind("Waiting for 0 analysis job(s) to finish\u2026 (", 0), 0u) << texts[i];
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
  auto m = manager_for(server);
  StopTimings t;
  t.poll_pause = 100ms;
  framework::AppHandle handle = app();
  ASSERT_TRUE(run_stop_protocol(m, &handle, t));
  EXPECT_EQ(polls.load(), 2);
  EXPECT_EQ(progress_texts(), std::vector<std::string>{"Waiting for analysis to finish\u2026"});
}

TEST_F(StopTest, StopAllIsSilentAndTerminatesEveryServiceWhenNothingListens) {
  make_fake_runtime();
  ServiceManager m(test_config(), workspace_, runtime_);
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
