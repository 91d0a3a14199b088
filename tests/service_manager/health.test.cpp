// Health probes and the health wait against loopback test servers, the wait
// stepped on the manual clock of a FakeEnv.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/process.h"
#include "service_manager/fixture.h"
#include "service_manager/health.h"
#include "testkit/files.h"
#include "testkit/http_test_server.h"

namespace marrowby::service_manager::testing {

using testkit::read_file;

namespace {

using namespace std::chrono_literals;
using shell_events::HealthUpdate;
using testkit::HttpTestServer;
using testkit::RecordedRequest;
using testkit::TestResponse;

// A probe has a real 350 ms budget, which a heavily loaded machine can
// exceed; a probe expected to pass gets a few tries. One that must fail has
// to fail every time.
bool probe_passes(const std::string& url) {
  for (int i = 0; i < 5; ++i) {
    if (probe_health_url(url)) return true;
  }
  return false;
}
bool probe(const std::string& url, bool expect_healthy) {
  return expect_healthy ? probe_passes(url) : probe_health_url(url);
}

TEST(HealthProbeTest, HealthBodiesAreMatchedAsPlainText) {
  struct Case {
    int status;
    std::string body;
    bool healthy;
  } cases[] = {
      {200, R"({"ok":true})", true},
      {200, R"({"ok": true})", true},
      {200, R"({"service":"analysis","ok":true,"version":"1"})", true},
      {200, R"({"ok":  true})", false},
      {200, R"({"ok" :true})", false},
      {200, R"({"ok":false})", false},
      {200, R"({"status":"ok"})", false},
      {200, R"({"OK":true})", false},
      {204, "", false},
      {500, R"({"ok":true})", false},
      {404, R"({"ok":true})", false},
  };
  for (const auto& c : cases) {
    HttpTestServer server([&](const RecordedRequest&) { return TestResponse::json(c.status, c.body); });
    EXPECT_EQ(probe(server.url("/health"), c.healthy), c.healthy) << c.status << " " << c.body;
    EXPECT_EQ(server.requests().at(0).method, "GET");
  }
}

TEST(HealthProbeTest, TheWebRootNeedsOnlyA2xxStatus) {
  struct Case {
    int status;
    bool healthy;
  } cases[] = {{200, true}, {204, true}, {299, true}, {404, false}, {500, false}, {302, false}};
  for (const auto& c : cases) {
    HttpTestServer server(
        [&](const RecordedRequest&) { return TestResponse::text(c.status, std::string(1 << 20, 'x'), "text/html"); });
    EXPECT_EQ(probe(server.url("/"), c.healthy), c.healthy) << c.status;
  }
}

TEST(HealthProbeTest, SlowAnswersAndDeadPortsAreNotHealthy) {
  HttpTestServer slow([](const RecordedRequest&) {
    TestResponse r = TestResponse::json(200, R"({"ok":true})");
    r.delay = std::chrono::milliseconds(1500);
    return r;
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_health_url(slow.url("/health")));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  slow.stop();
  EXPECT_FALSE(probe_health_url(slow.url("/health")));
}

// Runs inside a child process only, with the proxy variables the parent gave
// it: the HTTP library reads them from the process environment.
TEST(HealthProbeTest, DISABLED_ProbeUnderProxySettings) {
  const char* url = std::getenv("MARROWBY_PROBE_URL");
  if (url == nullptr) GTEST_SKIP();
  EXPECT_TRUE(probe_passes(url));
}

TEST(HealthProbeTest, ProxySettingsDoNotReachLoopbackProbes) {
  HttpTestServer server([](const RecordedRequest&) { return TestResponse::json(200, R"({"ok":true})"); });
  HttpTestServer proxy([](const RecordedRequest&) { return TestResponse::text(502, "via the proxy"); });
  const fs::path log = fs::temp_directory_path() / ("proxy-probe-" + std::to_string(server.port()) + ".log");
  platform::SpawnRequest request;
  request.program = fs::read_symlink("/proc/self/exe");
  request.arguments = {"--gtest_filter=HealthProbeTest.DISABLED_ProbeUnderProxySettings",
                       "--gtest_also_run_disabled_tests"};
  request.environment = platform::current_environment();
  std::erase_if(request.environment, [](const auto& v) { return v.first == "no_proxy" || v.first == "NO_PROXY"; });
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
    platform::set_environment_variable(request.environment, name, proxy.base_url());
  }
  platform::set_environment_variable(request.environment, "MARROWBY_PROBE_URL", server.url("/health"));
  request.output_file = log;
  auto child = platform::ChildProcess::spawn(request);
  ASSERT_TRUE(child) << child.error();
  platform::ExitCheck exit;
  ASSERT_TRUE(eventually(
      [&] {
        exit = child->try_wait().value_or(platform::ExitCheck{true, -1});
        return exit.exited;
      },
      60s));
  std::error_code ec;
  std::string output;
  if (auto text = read_file(log)) output = *text;
  fs::remove(log, ec);
  EXPECT_EQ(exit.exit_code, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_EQ(proxy.request_count(), 0u);
  EXPECT_GE(server.request_count(), 1u);
}

class HealthWaitTest : public ServiceTest {
 protected:
  bool real_clock() const override { return false; }
  void SetUp() override {
    ServiceTest::SetUp();
    cfg_ = test_config();
  }
  // Points the configuration at the three servers.
  void serve(HttpTestServer& analysis, HttpTestServer& control, HttpTestServer& web) {
    cfg_.analysis_port = analysis.port();
    cfg_.control_plane_port = control.port();
    cfg_.web_port = web.port();
  }
  std::vector<OrderedJson> payloads(const std::string& event) {
    std::vector<OrderedJson> out;
    for (auto& e : events_named(event)) out.push_back(e.second);
    return out;
  }
  shell_events::ShellEvents events() { return shell_events::ShellEvents(app()); }
  // Runs `wait` on a thread of its own and moves the door's clock on by one
  // pause whenever it sleeps, until it ends.
  template <class Wait>
  auto stepped(Wait wait) {
    std::atomic<bool> done{false};
    decltype(wait()) result{};
    std::thread waiting([&] {
      result = wait();
      done = true;
    });
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < limit) {
      if (env_->sleepers() > 0) {
        env_->advance(kHealthPassPause);
      } else {
        std::this_thread::sleep_for(1ms);  // a pass is under way
      }
    }
    EXPECT_TRUE(done) << "the wait neither slept nor ended";
    waiting.join();
    return result;
  }
  static TestResponse ok() { return TestResponse::json(200, R"({"ok":true})"); }
  static TestResponse down() { return TestResponse::json(503, R"({"ok":false})"); }
  config::AppConfig cfg_;
};

TEST_F(HealthWaitTest, AllHealthyEndsTheWaitWithOneReportPerPass) {
  HttpTestServer a([](const RecordedRequest&) { return ok(); });
  HttpTestServer c([](const RecordedRequest&) { return ok(); });
  HttpTestServer w([](const RecordedRequest&) { return TestResponse::text(200, "<html></html>", "text/html"); });
  serve(a, c, w);
  auto result = stepped([&] { return wait_for_services_healthy(store(), cfg_, 90, events()); });
  EXPECT_EQ(result, (HealthUpdate{true, true, true, true}));
  // Normally the first pass; a loaded machine may need another.
  auto updates = payloads("marrowby://health-update");
  auto steps = payloads("marrowby://startup-step");
  ASSERT_FALSE(updates.empty());
  EXPECT_LE(updates.size(), 3u);
  ASSERT_EQ(steps.size(), updates.size());
  EXPECT_EQ(dump_compact(updates.back()), R"({"analysis":true,"control_plane":true,"web":true,"all_healthy":true})");
  EXPECT_EQ(steps.back()["step"], "healthy");
  EXPECT_EQ(steps.back()["label"], "Warming up");
  EXPECT_EQ(steps.back()["status"], "done");
  EXPECT_EQ(steps.back()["detail"], "All services are ready");
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) EXPECT_EQ(steps[i]["status"], "active");
  EXPECT_EQ(a.requests().at(0).path, "/health");
  EXPECT_EQ(c.requests().at(0).path, "/health");
  EXPECT_EQ(w.requests().at(0).path, "/");
  auto kpis = store().load_kpis();
  EXPECT_EQ(kpis.health_wait_runs, 1u);
  EXPECT_EQ(kpis.health_wait_successes, 1u);
  EXPECT_EQ(kpis.health_wait_timeouts, 0u);
  // Elapsed time is the door's: one pause per pass before the last.
  EXPECT_EQ(kpis.last_health_wait_success_ms, 500 * (updates.size() - 1));
}

TEST_F(HealthWaitTest, AZeroLimitProbesOnceAndNamesTheServicesStillAwaited) {
  HttpTestServer a([](const RecordedRequest&) { return ok(); });
  HttpTestServer c([](const RecordedRequest&) { return down(); });
  HttpTestServer w([](const RecordedRequest&) { return TestResponse::text(404, "", "text/html"); });
  serve(a, c, w);
  // Each wait is exactly one pass; on a loaded machine the analysis probe may
  // miss its budget, so a few waits are allowed until one sees it.
  HealthUpdate result;
  std::size_t runs = 0;
  for (; runs < 5; ++runs) {
    result = wait_for_services_healthy(store(), cfg_, 0, events());
    if (result.analysis) break;
  }
  ASSERT_EQ(result, (HealthUpdate{true, false, false, false}));
  EXPECT_EQ(payloads("marrowby://health-update").size(), runs + 1);
  auto steps = payloads("marrowby://startup-step");
  ASSERT_EQ(steps.size(), runs + 1);
  EXPECT_EQ(steps.back()["status"], "active");
  EXPECT_EQ(steps.back()["detail"], "Waiting for control-plane, web...");
  auto kpis = store().load_kpis();
  EXPECT_EQ(kpis.health_wait_timeouts, runs + 1);
  EXPECT_EQ(kpis.health_wait_successes, 0u);
  EXPECT_EQ(env_->sleepers(), 0u);
}

TEST_F(HealthWaitTest, TheLimitIsMeasuredOnTheDoorsClock) {
  // Nothing listens on the configured ports: every pass fails at once, and
  // the 90-second limit passes on the door's clock alone.
  auto result = stepped([&] { return wait_for_services_healthy(store(), cfg_, 90, events()); });
  EXPECT_EQ(result, (HealthUpdate{false, false, false, false}));
  // Passes at 0, 0.5, ..., 90 seconds: the one that finishes at the limit is
  // reported, then the wait gives up.
  auto updates = payloads("marrowby://health-update");
  EXPECT_EQ(updates.size(), 181u);
  auto steps = payloads("marrowby://startup-step");
  ASSERT_EQ(steps.size(), 181u);
  EXPECT_EQ(steps.back()["detail"], "Waiting for analysis, control-plane, web...");
  auto kpis = store().load_kpis();
  EXPECT_EQ(kpis.health_wait_timeouts, 1u);
  EXPECT_EQ(kpis.health_wait_successes, 0u);
  EXPECT_EQ(kpis.last_health_wait_timeout_ms, 90000u);
}

TEST_F(HealthWaitTest, PassesRepeatUntilEveryServiceAnswers) {
  std::atomic<int> web_calls{0};
  HttpTestServer a([](const RecordedRequest&) { return ok(); });
  HttpTestServer c([](const RecordedRequest&) { return ok(); });
  // The web UI comes up on the third pass.
  HttpTestServer w([&](const RecordedRequest&) {
    return ++web_calls >= 3 ? TestResponse::text(200, "up") : TestResponse::text(503, "");
  });
  serve(a, c, w);
  auto result = stepped([&] { return wait_for_services_healthy(store(), cfg_, 30, events()); });
  EXPECT_TRUE(result.all_healthy);
  auto updates = payloads("marrowby://health-update");
  ASSERT_GE(updates.size(), 3u);
  EXPECT_EQ(updates[0]["web"], false);
  EXPECT_EQ(updates.back()["all_healthy"], true);
  auto steps = payloads("marrowby://startup-step");
  ASSERT_EQ(steps.size(), updates.size());
  // Every pass before the last still waits for the web UI (and, on a loaded
  // machine, perhaps for a service whose probe missed its budget).
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    const std::string detail = steps[i]["detail"];
    EXPECT_EQ(detail.rfind("Waiting for ", 0), 0u) << detail;
    EXPECT_NE(detail.find("web..."), std::string::npos) << detail;
  }
  EXPECT_EQ(steps.back()["status"], "done");
  EXPECT_EQ(store().load_kpis().last_health_wait_success_ms, 500 * (updates.size() - 1));
}

TEST_F(HealthWaitTest, WarmUpAnnouncesTheWaitFirst) {
  HttpTestServer a([](const RecordedRequest&) { return ok(); });
  HttpTestServer c([](const RecordedRequest&) { return ok(); });
  HttpTestServer w([](const RecordedRequest&) { return TestResponse::text(200, ""); });
  serve(a, c, w);
  stepped([&] {
    warm_up_services(store(), cfg_, events());
    return 0;
  });
  auto steps = payloads("marrowby://startup-step");
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(
      steps[0],
      OrderedJson::parse(
          R"({"detail":"Waiting for local services to respond...","label":"Warming up","status":"active","step":"healthy"})"));
  EXPECT_EQ(steps.back()["status"], "done");
}

TEST_F(HealthWaitTest, AClosedGateOrTheApplicationsEndWakesTheWaitWithoutAnotherReport) {
  // Nothing listens on the configured ports: the wait would go on for 90 s.
  // Either way of ending it wakes the pause at once, without moving the clock.
  struct Case {
    const char* name;
    std::function<void(HealthWaitGate&, std::stop_source&)> end;
  } cases[] = {
      {"the services' gate closes", [](HealthWaitGate& gate, std::stop_source&) { gate.close(); }},
      {"the application ends", [](HealthWaitGate&, std::stop_source& app_end) { app_end.request_stop(); }},
  };
  for (const auto& c : cases) {
    auto gate = std::make_shared<HealthWaitGate>();
    std::stop_source app_end;
    const auto before = host_->events().size();
    HealthUpdate result{true, true, true, true};
    std::thread waiting(
        [&] { result = wait_for_services_healthy(store(), cfg_, 90, events(), gate, app_end.get_token()); });
    // Two passes reported, the wait asleep after the second.
    ASSERT_TRUE(env_->wait_for_sleepers(1)) << c.name;
    env_->advance(kHealthPassPause);
    ASSERT_TRUE(env_->wait_for_sleepers(1)) << c.name;
    EXPECT_EQ(host_->events().size(), before + 4) << c.name;
    c.end(*gate, app_end);
    waiting.join();
    EXPECT_EQ(host_->events().size(), before + 4) << c.name;
    EXPECT_FALSE(result.all_healthy) << c.name;
    EXPECT_EQ(env_->sleepers(), 0u) << c.name;
  }
  auto kpis = store().load_kpis();
  EXPECT_EQ(kpis.health_wait_runs, 0u);
  EXPECT_EQ(kpis.health_wait_timeouts, 0u);

  // A warm-up behind a closed gate announces nothing.
  auto closed = std::make_shared<HealthWaitGate>();
  closed->close();
  const auto at_close = host_->events().size();
  warm_up_services(store(), cfg_, events(), closed);
  EXPECT_EQ(host_->events().size(), at_close);
}

TEST_F(HealthWaitTest, ProbeAllServicesAnswersEachService) {
  HttpTestServer a([](const RecordedRequest&) { return down(); });
  HttpTestServer c([](const RecordedRequest&) { return ok(); });
  HttpTestServer w([](const RecordedRequest&) { return TestResponse::text(200, ""); });
  serve(a, c, w);
  HealthUpdate seen;
  for (int i = 0; i < 5 && !(seen.control_plane && seen.web); ++i) seen = probe_all_services(cfg_);
  EXPECT_EQ(seen, (HealthUpdate{false, true, true, false}));
  EXPECT_EQ(health_url(cfg_, Service::web), "http://127.0.0.1:" + std::to_string(w.port()) + "/");
}

}  // namespace
}  // namespace marrowby::service_manager::testing
