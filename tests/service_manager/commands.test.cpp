// The service commands on a slot registered the way the application does it,
// with the shell stand-ins as services.
#include <thread>

#include "issue_reporting/recent_events.h"
#include "platform/process.h"
#include "service_manager/commands.h"
#include "service_manager/crash_monitor.h"
#include "service_manager/fixture.h"
#include "service_manager/health.h"
#include "service_manager/shutdown_flag.h"
#include "testkit/files.h"
#include "testkit/http_test_server.h"

namespace marrowby::service_manager::testing {

using testkit::write_file;

namespace {

using namespace std::chrono_literals;

class CommandsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    slot_ = std::make_shared<ServiceManagerSlot>();
    states_->manage<ServiceManagerSlot>(slot_);
    states_->manage<ShutdownFlag>(std::make_shared<ShutdownFlag>());
    register_service_manager_commands(table_);
  }
  void TearDown() override {
    // Whatever a test left in the slot is stopped before the checks, and the
    // monitors are joined.
    if (auto guard = slot_->lock(); guard && **guard) (void)stop_all(***guard);
    slot_->crash_monitors().stop_and_join();
    ServiceTest::TearDown();
  }
  Result<OrderedJson> invoke(const std::string& name) {
    const framework::CommandFn* fn = table_.find(name);
    if (!fn) return fail("no command " + name);
    return (*fn)(framework::Args(name, OrderedJson::object()), app());
  }
  // A started manager of the stand-ins, stored in the slot. The stand-ins
  // serve no HTTP; loopback test servers on the configured ports answer their
  // health probes (and the analysis API's /shutdown, with a body that does
  // not defer).
  void store_started_manager() {
    make_fake_runtime();
    auto cfg = test_config();
    cfg.analysis_port = health_[0].port();
    cfg.control_plane_port = health_[1].port();
    cfg.web_port = health_[2].port();
    ServiceManager m(*env_, cfg, workspace_, runtime_);
    ASSERT_TRUE(start_all(m));
    track(m);
    auto guard = slot_->lock();
    (*guard)->emplace(std::move(m));
  }
  // Lets the host's tasks and the crash monitors run on a manual clock, while
  // the services (env_) keep the system's.
  std::shared_ptr<testkit::FakeEnv> use_manual_clock_for_the_host() {
    auto clock = make_env();
    host_ = std::make_shared<framework::HeadlessHost>(clock);
    return clock;
  }
  int watching() { return slot_->crash_monitors().watching(); }
  // Moves `clock` on by a monitor's interval whenever something sleeps on it,
  // until `condition` holds.
  static bool advance_until(testkit::FakeEnv& clock, const std::function<bool()>& condition) {
    return eventually([&] {
      if (condition()) return true;
      if (clock.sleepers() > 0) clock.advance(kCrashMonitorInterval);
      return false;
    });
  }
  std::vector<std::uint32_t> pids() {
    std::vector<std::uint32_t> out;
    auto guard = slot_->lock();
    for (Service s : kServices) {
      auto& p = (**guard)->service(s).process;
      out.push_back(p ? p->id() : 0);
    }
    return out;
  }

  static testkit::TestResponse healthy(const testkit::RecordedRequest&) {
    return testkit::TestResponse::json(200, R"({"ok":true})");
  }
  std::shared_ptr<ServiceManagerSlot> slot_;
  framework::CommandTable table_;
  testkit::HttpTestServer health_[3] = {testkit::HttpTestServer(healthy), testkit::HttpTestServer(healthy),
                                        testkit::HttpTestServer(healthy)};
};

TEST_F(CommandsTest, RegistersTheSixCommands) {
  for (const char* name : {"start_services", "stop_services", "restart_services", "get_service_status", "get_web_url",
                           "open_in_browser"}) {
    EXPECT_NE(table_.find(name), nullptr) << name;
  }
  EXPECT_EQ(table_.size(), 6u);
}

TEST_F(CommandsTest, BeforeAnyStartTheStatusListsTheConfiguredPortsAsStopped) {
  auto answer = invoke("get_service_status");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(dump_compact(*answer),
            R"([{"name":"analysis","status":"stopped","pid":null,"port":8781,"detail":"Not running."},)"
            R"({"name":"control-plane","status":"stopped","pid":null,"port":8782,"detail":"Not running."},)"
            R"({"name":"web","status":"stopped","pid":null,"port":3001,"detail":"Not running."}])");
  EXPECT_EQ(invoke("stop_services").value_or("x"), OrderedJson(nullptr));
  auto restart = invoke("restart_services");
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error(), "Services not running");
}

TEST_F(CommandsTest, WebUrlAndBrowserUseTheStoredConfiguration) {
  EXPECT_EQ(invoke("get_web_url").value_or(nullptr), OrderedJson("http://127.0.0.1:3001"));
  auto cfg = test_config();
  cfg.web_port = 4321;
  ASSERT_TRUE(store().save(cfg));
  EXPECT_EQ(invoke("get_web_url").value_or(nullptr), OrderedJson("http://127.0.0.1:4321"));
  EXPECT_EQ(invoke("open_in_browser").value_or("x"), OrderedJson(nullptr));
  EXPECT_EQ(host_->opened(), std::vector<std::string>{"http://127.0.0.1:4321"});
  host_->on_open([](const std::string&) -> Status { return fail("no handler for http"); });
  auto refused = invoke("open_in_browser");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no handler for http");

  // A configuration that cannot be read answers the read's error, and nothing
  // is opened.
  const fs::path file = data_root_ / "desktop-config.json";
  env_->fail_reads_of(file, "Permission denied (os error 13)");
  const auto opened = host_->opened().size();
  for (const char* name : {"get_web_url", "open_in_browser", "get_service_status"}) {
    auto answer = invoke(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_NE(answer.error().find("Permission denied (os error 13)"), std::string::npos) << answer.error();
  }
  EXPECT_EQ(host_->opened().size(), opened);
}

TEST_F(CommandsTest, APoisonedSlotIsAnsweredByEveryCommandThatUsesIt) {
  slot_->poison();
  for (const char* name : {"stop_services", "restart_services", "get_service_status", "start_services"}) {
    auto answer = invoke(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "poisoned lock: another task failed inside") << name;
  }
}

TEST_F(CommandsTest, StopLeavesAStoppedManagerThatRestartRelaunches) {
  store_started_manager();
  auto before = pids();
  auto status = invoke("get_service_status");
  ASSERT_TRUE(status);
  // Healthy, unless a probe missed its 350 ms budget on a loaded machine.
  EXPECT_TRUE((*status)[0]["status"] == "healthy" || (*status)[0]["status"] == "starting") << (*status)[0];

  EXPECT_EQ(invoke("stop_services").value_or("x"), OrderedJson(nullptr));
  for (auto pid : before) EXPECT_FALSE(platform::process_running(pid));
  status = invoke("get_service_status");
  for (const auto& r : *status) {
    EXPECT_EQ(r["status"], "stopped");
    EXPECT_EQ(r["pid"], nullptr);
  }

  auto restarted = invoke("restart_services");
  ASSERT_TRUE(restarted) << restarted.error();
  {
    auto guard = slot_->lock();
    track(***guard);
  }
  auto after = pids();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(after[i], 0u);
    EXPECT_NE(after[i], before[i]);
    EXPECT_EQ((*restarted)[i]["pid"], after[i]);
    EXPECT_TRUE((*restarted)[i]["status"] == "healthy" || (*restarted)[i]["status"] == "starting");
  }
  EXPECT_EQ(store().load_kpis().service_restarts, 1u);
  // The restart's detached health wait reports without a "Warming up" announcement.
  host_->wait_idle();
  auto updates = events_named("marrowby://health-update");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().second["all_healthy"], true);
  auto steps = events_named("marrowby://startup-step");
  ASSERT_EQ(steps.size(), updates.size());
  EXPECT_EQ(steps.back().second["status"], "done");
  EXPECT_EQ(invoke("stop_services").value_or("x"), OrderedJson(nullptr));
}

TEST_F(CommandsTest, StopAndRestartEndTheHealthWaitsOfTheServicesTheyReplace) {
  // Nothing answers on these ports, so every wait would run to its limit.
  make_fake_runtime();
  auto cfg = test_config();
  ServiceManager m(*env_, cfg, workspace_, runtime_);
  ASSERT_TRUE(start_all(m));
  track(m);
  auto first_gate = m.health_gate();
  {
    auto guard = slot_->lock();
    (*guard)->emplace(std::move(m));
  }
  app().spawn_blocking([cfg, store = store(), events = shell_events::ShellEvents(app()), first_gate] {
    warm_up_services(store, cfg, events, first_gate);
  });
  auto health_events = [&] { return events_named("marrowby://health-update").size(); };
  ASSERT_TRUE(eventually([&] { return health_events() >= 1; }));

  ASSERT_TRUE(invoke("restart_services"));
  {
    auto guard = slot_->lock();
    track(***guard);
  }
  EXPECT_TRUE(first_gate->is_closed());
  const auto at_restart = health_events();
  ASSERT_TRUE(eventually([&] { return health_events() > at_restart; }));

  ASSERT_TRUE(invoke("stop_services"));
  const auto at_stop = host_->events().size();
  host_->wait_idle();  // both waits have ended
  EXPECT_EQ(host_->events().size(), at_stop) << "a health wait reported after the stop";
  auto kpis = store().load_kpis();
  EXPECT_EQ(kpis.health_wait_timeouts, 0u);
  EXPECT_EQ(kpis.health_wait_runs, 0u);
}

TEST_F(CommandsTest, CrashesOfRestartedServicesAreStillReported) {
  auto clock = use_manual_clock_for_the_host();
  store_started_manager();
  ASSERT_TRUE(spawn_crash_monitor(slot_, app()));
  EXPECT_EQ(watching(), 1);
  // stop_services ends every monitor at its next wake; the restart must start
  // watching again.
  ASSERT_TRUE(invoke("stop_services"));
  ASSERT_TRUE(advance_until(*clock, [&] { return watching() == 0; }));
  ASSERT_TRUE(invoke("restart_services"));
  {
    auto guard = slot_->lock();
    track(***guard);
  }
  EXPECT_EQ(watching(), 1);

  const auto web = pids()[2];
  ASSERT_TRUE(write_file(data_root_ / "exit-web", "1"));
  ASSERT_TRUE(eventually([&] { return !platform::process_running(web); }));
  ASSERT_TRUE(
      advance_until(*clock, [&] { return !events_named(std::string(shell_events::kServiceExitedEvent)).empty(); }));
  auto exited = events_named(std::string(shell_events::kServiceExitedEvent));
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(dump_compact(exited[0].second), R"({"service":"web","exit_code":1,"was_busy":false})");
  EXPECT_FALSE(fs::exists(data_root_ / "run" / "web.pid"));
  // The exit is also recorded as a service_failure issue event.
  std::vector<issue_reporting::IssueEvent> recorded;
  ASSERT_TRUE(eventually([&] {
    recorded = issue_reporting::read_recent_events(*env_, test_config(), 10);
    return !recorded.empty();
  }));
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].message, "Service 'web' exited unexpectedly (code=1).");
  EXPECT_EQ(recorded[0].kind, issue_reporting::IssueEventKind(issue_reporting::ServiceFailure{"web", 1, false}));
  // The other two keep running; nothing is restarted.
  auto now = pids();
  EXPECT_NE(now[0], 0u);
  EXPECT_NE(now[1], 0u);
  EXPECT_EQ(now[2], 0u);
  ASSERT_TRUE(invoke("stop_services"));
  EXPECT_TRUE(advance_until(*clock, [&] { return watching() == 0; }));
}

// The diagnostics screen polls the status every few seconds, and the status
// snapshot reaps an exited service before the crash monitor wakes: the exit
// is still reported, by the monitor, once.
TEST_F(CommandsTest, AnExitTheStatusFindsFirstIsStillReportedOnce) {
  auto clock = use_manual_clock_for_the_host();
  store_started_manager();
  ASSERT_TRUE(spawn_crash_monitor(slot_, app()));
  ASSERT_TRUE(clock->wait_for_sleepers(1));

  const auto web = pids()[2];
  ASSERT_TRUE(write_file(data_root_ / "exit-web", "1"));
  ASSERT_TRUE(eventually([&] { return !platform::process_running(web); }));
  auto status = invoke("get_service_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)[2]["detail"], "Process exited with code 1.");
  EXPECT_EQ(pids()[2], 0u) << "the status released the process";

  const std::string exited_event(shell_events::kServiceExitedEvent);
  ASSERT_TRUE(advance_until(*clock, [&] { return !events_named(exited_event).empty(); }));
  // Two more wakes of the monitor report nothing more.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(kCrashMonitorInterval);
  }
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  auto exited = events_named(exited_event);
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(dump_compact(exited[0].second), R"({"service":"web","exit_code":1,"was_busy":false})");
  std::vector<issue_reporting::IssueEvent> recorded;
  ASSERT_TRUE(eventually([&] {
    recorded = issue_reporting::read_recent_events(*env_, test_config(), 10);
    return !recorded.empty();
  }));
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, issue_reporting::IssueEventKind(issue_reporting::ServiceFailure{"web", 1, false}));
}

TEST_F(CommandsTest, TheShutdownEndsTheCrashMonitorsWithoutWaitingForTheirWake) {
  auto clock = use_manual_clock_for_the_host();
  store_started_manager();
  ASSERT_TRUE(spawn_crash_monitor(slot_, app()));
  ASSERT_TRUE(spawn_crash_monitor(slot_, app()));
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  {
    auto guard = slot_->lock();
    shutdown_gracefully(***guard, app());
    // Told to stop: they no longer count, whatever they are doing.
    EXPECT_EQ(watching(), 0);
  }
  // Joined without the clock moving on.
  stop_crash_monitors(app());
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_TRUE(events_named(std::string(shell_events::kServiceExitedEvent)).empty());
}

TEST_F(CommandsTest, ALaunchFailureIsAServiceStartFailureWhateverItsTextHolds) {
  // A data root below a folder whose name reads like a failed extraction, and
  // a Python that cannot be executed: the launch fails with a text that
  // names that folder.
  data_root_ = tmp_ / "Failed to extract" / "marrowby-desktop";
  set_var("XDG_DATA_HOME", data_root_.parent_path().string());
  set_var("MARROWBY_RESOURCE_DIR", (tmp_ / "no-resources").string());
  make_fake_runtime();
  fs::permissions(runtime_ / "venv" / "bin" / "python", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(store().save(test_config()));

  auto answer = invoke("start_services");
  ASSERT_FALSE(answer);
  const std::string python = (runtime_ / "venv" / "bin" / "python").string();
  EXPECT_EQ(answer.error(), "Failed to start analysis (" + python + "): Permission denied (os error 13)");
  auto steps = events_named("marrowby://startup-step");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].second["step"], "services");
  EXPECT_EQ(steps[0].second["status"], "active");
  EXPECT_EQ(
      dump_compact(steps[1].second),
      R"({"detail":"A local service could not be started.","label":"Starting services","status":"failed","step":"services"})");
  auto kpis = store().load_kpis();
  EXPECT_EQ(kpis.startup_failures, 1u);
  EXPECT_EQ(kpis.last_startup_failed_stage, "start_all");
  auto recorded = issue_reporting::read_recent_events(*env_, test_config(), 10);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind,
            issue_reporting::IssueEventKind(issue_reporting::StartupFailure{"start_all", "service_start_failed"}));
  EXPECT_FALSE(**slot_->lock());
  EXPECT_EQ(watching(), 0);
}

}  // namespace
}  // namespace marrowby::service_manager::testing
