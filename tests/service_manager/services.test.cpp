// End to end: start_services and the service commands with the bundled
// stand-in payload as the real peer (a Python analysis API, a Node control
// plane and a Node web UI on loopback).
#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include "issue_reporting/recent_events.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "service_manager/commands.h"
#include "service_manager/crash_monitor.h"
#include "service_manager/fixture.h"
#include "service_manager/health.h"
#include "service_manager/shutdown_flag.h"
#include "service_manager/start.h"
#include "testkit/files.h"
#include "testkit/http_test_server.h"

namespace marrowby::service_manager::testing {

using testkit::read_file;
using testkit::write_file;

namespace {

using namespace std::chrono_literals;

// Uses MARROWBY_BUILD_DIR/resources when that variable is set and non-empty, and otherwise the
// compile-time resource directory.
fs::path resource_dir() {
  if (const char* build = std::getenv("MARROWBY_BUILD_DIR"); build && *build) return fs::path(build) / "resources";
  return MARROWBY_TEST_RESOURCE_DIR;
}

class ServicesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Every start installs the payload archive, so the test stops at once when the archive is
    // missing.
    ASSERT_TRUE(fs::exists(resource_dir() / "payload.tar.gz")) << "the stand-in payload is not built";
    set_var("MARROWBY_RESOURCE_DIR", resource_dir().string());
    // Both updater URLs are unset, so a start can only use the bundled archive. With no archive as
    // well, the start fails with the no-payload error checked in the last test.
    for (const char* knob : {"MARROWBY_RUNTIME_UPDATE_MANIFEST_URL", "MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL"}) {
      set_var(knob, std::nullopt);
    }
    // A fresh slot for each test is registered in the app state together with the shutdown flag.
    // This is how start_services and the commands reach them through app().
    slot_ = std::make_shared<ServiceManagerSlot>();
    states_->manage<ServiceManagerSlot>(slot_);
    states_->manage<ShutdownFlag>(shutdown_);
    // Free ports of our own, so that nothing else on the machine is disturbed.
    cfg_ = test_config();
    // Saved first, because a start reads its ports from the store, not from cfg_.
    ASSERT_TRUE(store().save(cfg_));
  }

  void TearDown() override {
    if (HasFailure()) {
      // The services' own words are the quickest way to see why they failed.
      std::error_code ec;
      // Errors from the iterator go into ec, so a missing logs folder prints nothing instead of
      // throwing.
      for (auto& entry : fs::directory_iterator(data_root_ / "logs", ec)) {
        std::cerr << "---- " << entry.path().filename().string() << "\n" << read(entry.path()) << "\n";
      }
    }
    {
      // If a start left a manager in the slot, it is passed to the fixture's track and stopped
      // under the lock. The crash monitors are joined only after the lock is released.
      auto guard = slot_->lock();
      if (guard && **guard) {
        track(***guard);
        (void)stop_all(***guard);
      }
    }
    slot_->crash_monitors().stop_and_join();
    ServiceTest::TearDown();
  }

  // On success the slot is locked and the new manager tracked. This assumes a successful start
  // always leaves a manager in the slot. A failed start is returned untouched, so tests can
  // inspect its error.
  Result<std::vector<ServiceStatusRecord>> start() {
    auto records = start_services(app());
    if (records) {
      auto guard = slot_->lock();
      track(***guard);
    }
    return records;
  }

  // Returns the payloads of the events with this name from the fixture's recorded events, in
  // arrival order.
  std::vector<OrderedJson> payloads(const std::string& event) {
    std::vector<OrderedJson> out;
    for (auto& e : events_named(event)) out.push_back(e.second);
    return out;
  }

  // Only the latest health update counts, so an earlier all-healthy update does not make this true
  // after a later unhealthy one.
  bool last_health_all_healthy() {
    auto updates = payloads(std::string(shell_events::kHealthUpdateEvent));
    return !updates.empty() && updates.back()["all_healthy"] == true;
  }

  void wait_all_healthy() {
    // Polls for up to 45 seconds. An ASSERT inside a helper returns only from the helper, so a
    // timeout marks the failure but the calling test carries on.
    ASSERT_TRUE(eventually([&] { return last_health_all_healthy(); }, 45s)) << "services never became healthy";
  }

  // Reads each service's process id from the manager in kServices order, with 0 for a service that
  // has no process. It dereferences the slot, so the slot must hold a manager.
  std::vector<std::uint32_t> slot_pids() {
    std::vector<std::uint32_t> out;
    auto guard = slot_->lock();
    for (Service s : kServices) {
      auto& p = (**guard)->service(s).process;
      out.push_back(p ? p->id() : 0);
    }
    return out;
  }

  std::vector<std::uint32_t> pids_of(const std::vector<ServiceStatusRecord>& records) {
    std::vector<std::uint32_t> out;
    // Gives the record pids in record order, with 0 when a record has none.
    for (const auto& r : records) out.push_back(r.pid.value_or(0));
    return out;
  }

  // The EXPECT marks a failed load, and a default config is returned so the caller's comparison
  // still runs.
  config::AppConfig stored_config() {
    auto cfg = store().load();
    EXPECT_TRUE(cfg);
    return cfg ? *cfg : config::AppConfig{};
  }

  // The ids in the three pid files, as they are now.
  std::vector<std::uint32_t> pid_file_ids() {
    std::vector<std::uint32_t> out;
    for (Service s : kServices) {
      auto text = read_file(data_root_ / "run" / pid_file_name(s));
      // A missing pid file reads as 0. A pid file that is present but not numeric makes std::stoul
      // throw.
      out.push_back(text ? static_cast<std::uint32_t>(std::stoul(*text)) : 0);
    }
    return out;
  }

  std::shared_ptr<ServiceManagerSlot> slot_;
  std::shared_ptr<ShutdownFlag> shutdown_ = std::make_shared<ShutdownFlag>();
  config::AppConfig cfg_;
};

TEST_F(ServicesTest, AStartOnAFreshDataRootInstallsThePayloadAndBecomesHealthy) {
  auto records = start();
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 3u);
  for (Service s : kServices) {
    // Records are indexed by the enum value of the service, so the vector must come back in
    // kServices order.
    const auto& r = (*records)[static_cast<int>(s)];
    EXPECT_EQ(r.name, service_name(s));
    EXPECT_TRUE(r.status == ServiceState::starting || r.status == ServiceState::healthy) << r.detail.value_or("");
    ASSERT_TRUE(r.pid);
    EXPECT_EQ(r.port, service_port(cfg_, s));
    // Each pid file must hold the bare decimal pid and nothing else.
    EXPECT_EQ(read(data_root_ / "run" / pid_file_name(s)), std::to_string(*r.pid));
  }

  // The command's own steps, then the health wait's.
  auto steps = payloads("marrowby://startup-step");
  std::vector<std::pair<std::string, std::string>> services_steps;
  for (auto& s : steps) {
    // Only the services step is kept. Its first entry is "active" with the launch text, and its
    // second is "done" with the elapsed milliseconds.
    if (s["step"] == "services") services_steps.emplace_back(s["status"], s["detail"]);
  }
  ASSERT_EQ(services_steps.size(), 2u);
  EXPECT_EQ(services_steps[0],
            (std::pair<std::string, std::string>{"active", "Launching analysis, control plane, and web UI..."}));
  EXPECT_EQ(services_steps[1].first, "done");
  EXPECT_TRUE(std::regex_match(services_steps[1].second, std::regex(R"(Services launched \(\d+ms\))")))
      << services_steps[1].second;

  wait_all_healthy();
  host_->wait_idle();  // the health wait has ended
  steps = payloads("marrowby://startup-step");
  EXPECT_EQ(steps.back()["step"], "healthy");
  EXPECT_EQ(steps.back()["status"], "done");
  EXPECT_EQ(steps.back()["detail"], "All services are ready");

  // The status command may lag behind the health event, so it is polled until every record reports
  // healthy with the health check's detail.
  EXPECT_TRUE(eventually([&] {
    auto status = get_service_status_command(framework::Args("get_service_status", OrderedJson::object()), app());
    if (!status) return false;
    for (const auto& r : *status) {
      if (r["status"] != "healthy" || r["detail"] != "Health check responding.") return false;
    }
    return true;
  }));

  // The start leaves a ready marker in the runtime folder. It records one attempt, a total
  // duration and one successful health wait in the KPIs.
  EXPECT_TRUE(fs::exists(data_root_ / "runtime" / "ready"));
  auto kpis = store().load_kpis();
  EXPECT_EQ(kpis.startup_attempts, 1u);
  EXPECT_TRUE(kpis.last_startup_total_ms.has_value());
  EXPECT_EQ(kpis.health_wait_successes, 1u);

  // The shutdown of the application: no deferral, so no progress texts.
  {
    auto guard = slot_->lock();
    // Called under the slot lock. Afterwards the manager must hold no processes, and every pid
    // from the start must have exited.
    shutdown_gracefully(***guard, app());
    EXPECT_FALSE((**guard)->has_processes());
  }
  EXPECT_TRUE(payloads("marrowby://shutdown-progress").empty());
  for (auto pid : pids_of(*records)) EXPECT_FALSE(platform::process_running(pid));
}

TEST_F(ServicesTest, ATakenPortIsReplacedByAFreeOneAndSaved) {
  testkit::HttpTestServer squatter;  // holds a port we then configure for the web UI
  cfg_.web_port = squatter.port();
  ASSERT_TRUE(store().save(cfg_));

  auto records = start();
  ASSERT_TRUE(records) << records.error();
  // Index 2 is the web record. Analysis and control plane keep their configured ports, and the
  // replacement web port must also be written back to the stored config.
  const auto web_port = (*records)[2].port.value_or(0);
  EXPECT_NE(web_port, squatter.port());
  EXPECT_EQ((*records)[0].port, cfg_.analysis_port);
  EXPECT_EQ((*records)[1].port, cfg_.control_plane_port);
  EXPECT_EQ(stored_config().web_port, web_port);
  wait_all_healthy();
  // The held server must never have received a request: the services and their health checks used
  // only the replacement port.
  EXPECT_EQ(squatter.request_count(), 0u);
  auto url = get_web_url_command(framework::Args("get_web_url", OrderedJson::object()), app());
  // The web URL command answers the loopback address built from the replacement port.
  EXPECT_EQ(url.value_or(nullptr), OrderedJson("http://127.0.0.1:" + std::to_string(web_port)));
}

TEST_F(ServicesTest, KillingTheWebStandInIsReportedAsAnExit) {
  auto records = start();
  ASSERT_TRUE(records) << records.error();
  wait_all_healthy();
  const auto web_pid = slot_pids()[2];
  // The web process is killed from outside the manager. The crash monitor must report the exit
  // within 12 seconds with code 137 and was_busy false. It must remove web.pid and record an issue
  // event.
  ASSERT_TRUE(platform::kill_process(web_pid));
  const auto killed_at = Clock::now();
  const std::string exited_event(shell_events::kServiceExitedEvent);
  ASSERT_TRUE(eventually([&] { return !payloads(exited_event).empty(); }, 15s));
  EXPECT_LT(Clock::now() - killed_at, 12s);
  EXPECT_EQ(payloads(exited_event),
            std::vector<OrderedJson>{OrderedJson::parse(R"({"service":"web","exit_code":137,"was_busy":false})")});
  EXPECT_FALSE(fs::exists(data_root_ / "run" / "web.pid"));
  std::vector<issue_reporting::IssueEvent> recorded;
  ASSERT_TRUE(eventually([&] {
    recorded = issue_reporting::read_recent_events(*env_, cfg_, 10);
    return !recorded.empty();
  }));
  EXPECT_EQ(recorded.back().message, "Service 'web' exited unexpectedly (code=137).");
  // Only the web entry in the slot is cleared; analysis and control plane keep their processes.
  auto pids = slot_pids();
  EXPECT_NE(pids[0], 0u);
  EXPECT_NE(pids[1], 0u);
  EXPECT_EQ(pids[2], 0u);
}

TEST_F(ServicesTest, AnAnalysisThatDefersItsShutdownIsWaitedFor) {
  // The stand-in's knobs reach it through the door's environment alone.
  set_var("MARROWBY_STANDIN_ANALYSIS_SHUTDOWN_BUSY_POLLS", "2");
  set_var("MARROWBY_STANDIN_ANALYSIS_SHUTDOWN_ACTIVE_JOBS", "2");
  auto records = start();
  ASSERT_TRUE(records) << records.error();
  wait_all_healthy();
  {
    auto guard = slot_->lock();
    shutdown_gracefully(***guard, app());
  }
  std::vector<std::string> texts;
  for (auto& p : payloads("marrowby://shutdown-progress")) texts.push_back(p.get<std::string>());
  // The shutdown is deferred for two polls, so exactly four texts are expected: the first waiting
  // text, one job-count text for each poll, and the finishing text.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts.front(), "Waiting for analysis to finish\u2026");
  EXPECT_EQ(texts.back(), "Analysis finished, shutting down services\u2026");
  for (std::size_t i = 1; i + 1 < texts.size(); ++i) {
    // Each middle text carries the reported job count and the elapsed whole seconds.
    EXPECT_TRUE(std::regex_match(texts[i], std::regex("Waiting for 2 analysis job\\(s\\) to finish\u2026 \\(\\d+s\\)")))
        << texts[i];
  }
  for (auto pid : pids_of(*records)) EXPECT_FALSE(platform::process_running(pid));
}

TEST_F(ServicesTest, RestartRelaunchesWithNewPids) {
  auto records = start();
  ASSERT_TRUE(records) << records.error();
  wait_all_healthy();
  const auto before = pids_of(*records);
  // The restart command replaces all three processes. The new manager did not come through
  // start(), so it is tracked here for teardown.
  auto restarted = restart_services_command(framework::Args("restart_services", OrderedJson::object()), app());
  ASSERT_TRUE(restarted) << restarted.error();
  {
    auto guard = slot_->lock();
    track(***guard);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const auto pid = (*restarted)[i]["pid"].get<std::uint32_t>();
    // Each new pid differs from the old one, the old process has exited, and the pid file now
    // names the new process.
    EXPECT_NE(pid, before[i]);
    EXPECT_FALSE(platform::process_running(before[i]));
    EXPECT_EQ(read(data_root_ / "run" / pid_file_name(kServices[i])), std::to_string(pid));
  }
  // A restart counts once in the KPIs. Once both health waits are over, the latest health update
  // must be all healthy.
  EXPECT_EQ(store().load_kpis().service_restarts, 1u);
  host_->wait_idle();  // both health waits have ended
  EXPECT_TRUE(last_health_all_healthy());
}

TEST_F(ServicesTest, ASecondStartStopsTheServicesOfTheFirst) {
  auto first = start();
  ASSERT_TRUE(first) << first.error();
  wait_all_healthy();
  // The second start on the same slot stops the first set before it checks the ports. The ports
  // are therefore still free and each one is reused.
  auto second = start();
  ASSERT_TRUE(second) << second.error();
  for (auto pid : pids_of(*first)) EXPECT_FALSE(platform::process_running(pid));
  // The first set was gone before the ports were checked, so they are kept.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*second)[i].port, (*first)[i].port);
  EXPECT_EQ(slot_pids(), pids_of(*second));
  host_->wait_idle();
  EXPECT_TRUE(last_health_all_healthy());
}

TEST_F(ServicesTest, ConcurrentStartsAreSerialisedAndLeaveOneSet) {
  Result<std::vector<ServiceStatusRecord>> results[2];
  // Both threads call start_services directly, bypassing start(). The slot must end up holding
  // exactly one of the two sets, and the processes of the other set must be gone.
  std::thread a([&] { results[0] = start_services(app()); });
  std::thread b([&] { results[1] = start_services(app()); });
  a.join();
  b.join();
  ASSERT_TRUE(results[0]) << results[0].error();
  ASSERT_TRUE(results[1]) << results[1].error();
  for (auto& r : results) {
    // Neither result went through start()'s tracking, so all six pids are appended to groups_.
    for (auto pid : pids_of(*r)) groups_.push_back(pid);
  }
  const auto kept = slot_pids();
  const bool first_kept = kept == pids_of(*results[0]);
  EXPECT_TRUE(first_kept || kept == pids_of(*results[1]));
  for (auto pid : pids_of(*results[first_kept ? 1 : 0])) EXPECT_FALSE(platform::process_running(pid));
  host_->wait_idle();
  EXPECT_TRUE(last_health_all_healthy());
}

TEST_F(ServicesTest, ServicesAnEarlierRunLeftBehindAreStoppedBeforeThePortsAreChecked) {
  auto first = start();
  ASSERT_TRUE(first) << first.error();
  wait_all_healthy();
  host_->wait_idle();
  // The shell that started them ended without stopping them: only their pid
  // files are left to find them by.
  {
    auto guard = slot_->lock();
    (**guard).reset();
  }
  // The reset must not have stopped the processes; otherwise the next start would test nothing
  // about finding them by their pid files.
  for (auto pid : pids_of(*first)) ASSERT_TRUE(platform::process_running(pid));

  auto second = start();
  ASSERT_TRUE(second) << second.error();
  for (auto pid : pids_of(*first)) EXPECT_FALSE(platform::process_running(pid));
  // Their ports were free again in time: no second set on other ports.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*second)[i].port, (*first)[i].port);
  EXPECT_EQ(stored_config().web_port, cfg_.web_port);
  // The pid files now hold the ids of the second set.
  EXPECT_EQ(pid_file_ids(), pids_of(*second));
  host_->wait_idle();
  EXPECT_TRUE(last_health_all_healthy());
}

TEST_F(ServicesTest, AStartLeavesTheDataRootOfAnotherShellAlone) {
  // Another shell runs this data root's services: it holds the lock, and the
  // pid file of one of its services is there.
  auto other = env_->lock_file(data_root_ / "services.lock", false);
  // The lock is held from this test through env_, and its note 4242 is the pid that the refusal
  // message must name.
  ASSERT_TRUE(other && *other);
  ASSERT_TRUE((*other)->set_note("4242"));
  fs::create_directories(data_root_ / "run");
  ASSERT_TRUE(write_file(data_root_ / "run" / "web.pid", "4243"));

  auto records = start();
  // The refusal comes before any runtime install, pid-file clean-up or startup step. The other
  // shell's pid file stays untouched, and the slot stays empty.
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error(),
            "Failed to start services: the local services of this data root are already running in process 4242");
  EXPECT_EQ(read(data_root_ / "run" / "web.pid"), "4243");
  EXPECT_FALSE(fs::exists(data_root_ / "runtime"));
  EXPECT_TRUE(payloads("marrowby://startup-step").empty());
  EXPECT_FALSE(**slot_->lock());
  fs::remove(data_root_ / "run" / "web.pid");

  // Once that shell is gone, the data root can be started.
  other->reset();
  // With the other lock released, the retry must succeed and write this process's id into
  // services.lock.
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(read(data_root_ / "services.lock"), std::to_string(platform::current_process_id()));
}

TEST_F(ServicesTest, ALinkedDataRootFolderIsRefusedBeforeAnythingInItIsTouched) {
  const std::string data_folder_refusal =
      " is a symbolic link: the shell writes only inside the data root's own folders. Remove the link to continue.";
  struct Case {
    const char* folder;  // the data root's folder that is replaced by a link
    std::string refusal;
  };
  const Case cases[] = {
      {"runtime",
       " is a symbolic link: the runtime payload is written only inside the data root's own folders. Remove the "
       "link to continue."},
      {"run", data_folder_refusal},
      {"logs", data_folder_refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Someone else's folder, with files of the names a start reads, empties
    // or deletes, and an unrelated process working in it.
    const fs::path outside = tmp_ / ("outside-" + std::string(c.folder));
    ASSERT_TRUE(testkit::create_folders(outside / "work"));
    for (const char* name : {"analysis.pid", "control-plane.pid", "web.pid", "analysis-api.log", "control-plane.log",
                             "web-ui.log", "notes.txt"}) {
      ASSERT_TRUE(write_file(outside / name, std::string("kept: ") + name + "\n"));
    }
    platform::SpawnRequest sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.arguments = {"300"};
    sleeper.working_dir = outside / "work";
    auto unrelated = platform::ChildProcess::spawn(sleeper);
    ASSERT_TRUE(unrelated) << unrelated.error();
    groups_.push_back(unrelated->id());
    // The data root's folder is replaced by a link to the outside folder.
    fs::create_symlink(outside, data_root_ / c.folder);
    // The pid file of an earlier run names it (through the link when run is
    // the link).
    ASSERT_TRUE(testkit::create_folders(data_root_ / "run"));
    ASSERT_TRUE(write_file(data_root_ / "run" / "analysis.pid", std::to_string(unrelated->id())));
    // The folder tree is captured before the start, and nothing outside may differ afterwards.
    const auto before = testkit::folder_tree(outside);

    const auto steps_before = payloads("marrowby://startup-step").size();
    auto records = start();
    // The error names the linked folder. The runtime folder has its own wording, while run and
    // logs share one.
    EXPECT_EQ(records ? std::string("started") : records.error(), (data_root_ / c.folder).string() + c.refusal);
    EXPECT_TRUE(platform::process_running(unrelated->id()));
    // Refused before the clean-up of an earlier run began: its pid file is
    // still there.
    EXPECT_EQ(read(data_root_ / "run" / "analysis.pid"), std::to_string(unrelated->id()));
    EXPECT_EQ(testkit::folder_tree(outside), before);
    // The start must have spawned no children, so the sleeper is the only child.
    EXPECT_EQ(platform::child_process_ids(), std::vector<std::uint32_t>{unrelated->id()});
    EXPECT_FALSE(**slot_->lock());
    // Reported as the runtime refusal always was: a failed start-up step.
    auto steps = payloads("marrowby://startup-step");
    EXPECT_EQ(steps.size(), steps_before + 1);
    EXPECT_EQ(steps.empty() ? OrderedJson() : steps.back()["status"], "failed");

    ASSERT_TRUE(unrelated->terminate());
    // The next case starts without these folders (a link goes, not what it
    // leads to).
    for (const char* folder : {"runtime", "run", "logs"}) fs::remove_all(data_root_ / folder);
  }
}

TEST_F(ServicesTest, AServicesLockThatCannotBeTakenIsNamedInTheAnswer) {
  const fs::path lock = data_root_ / "services.lock";
  const fs::path outside = tmp_ / "outside";
  ASSERT_TRUE(testkit::create_folders(outside));
  ASSERT_TRUE(write_file(outside / "someone-elses.lock", "4242"));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;
  };
  // A link or a folder where services.lock belongs makes the start fail with the OS error text
  // after the lock path. The link's target must stay as it was.
  const Case cases[] = {
      {"a symbolic link", [&] { fs::create_symlink(outside / "someone-elses.lock", lock); },
       "Too many levels of symbolic links (os error 40)"},
      {"a folder", [&] { fs::create_directories(lock); }, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto records = start();
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error(), "Failed to start services: " + lock.string() + ": " + c.error);
    EXPECT_EQ(testkit::folder_tree(outside), (std::map<std::string, std::string>{{"someone-elses.lock", "file:4242"}}));
    // Removed so that the next case starts without a lock entry.
    fs::remove(lock);
  }
}

TEST_F(ServicesTest, AStartThatFinishesAfterTheShutdownBeganStopsItsServices) {
  std::vector<std::uint32_t> launched;
  // The shutdown on exit begins while the services are being launched; it
  // finds the slot empty and is done.
  host_->on_event([&](const std::string& name, const OrderedJson& payload) {
    // The hook fires on the "done" event of the services step, after the pid files exist. It
    // records them and adds them to groups_, then sets the shutdown flag before the start returns.
    if (name != "marrowby://startup-step" || payload["step"] != "services" || payload["status"] != "done") return;
    launched = pid_file_ids();
    groups_.insert(groups_.end(), launched.begin(), launched.end());
    shutdown_->value.exchange(true);
    auto guard = slot_->lock();
    if (guard && **guard) (void)stop_all(***guard);
  });
  auto records = start();
  ASSERT_FALSE(records);
  // The start must notice the flag itself: it stops its own services, clears their pid files and
  // leaves the slot empty.
  EXPECT_EQ(records.error(), "Failed to start services: the application is shutting down");
  ASSERT_EQ(launched.size(), 3u);
  for (auto pid : launched) {
    EXPECT_NE(pid, 0u);
    EXPECT_FALSE(platform::process_running(pid)) << pid;
  }
  EXPECT_EQ(pid_file_ids(), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_FALSE(**slot_->lock());
}

TEST_F(ServicesTest, AFailedRuntimePreparationIsReportedAndAnswered) {
  // The resource dir points at a folder that does not exist, and the updater URLs were unset in
  // SetUp, so there is no payload source.
  set_var("MARROWBY_RESOURCE_DIR", (tmp_ / "no-resources").string());
  auto records = start();
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error(),
            "No runtime payload is available. Bundle a payload.tar.gz or configure the runtime updater.");
  auto steps = payloads("marrowby://startup-step");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["status"], "failed");
  EXPECT_EQ(steps[0]["detail"], "A local service could not be started.");
  // The failure is counted with its prepare_runtime stage. One issue event is recorded with that
  // stage and the service_start_failed code.
  auto kpis = store().load_kpis();
  EXPECT_EQ(kpis.startup_attempts, 1u);
  EXPECT_EQ(kpis.startup_failures, 1u);
  EXPECT_EQ(kpis.last_startup_failed_stage, "prepare_runtime");
  auto recorded = issue_reporting::read_recent_events(*env_, cfg_, 10);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].message, "Desktop services failed to start");
  EXPECT_EQ(recorded[0].kind, issue_reporting::IssueEventKind(
                                  issue_reporting::StartupFailure{"prepare_runtime", "service_start_failed"}));
  auto guard = slot_->lock();
  EXPECT_FALSE(**guard);
}

}  // namespace
}  // namespace marrowby::service_manager::testing
