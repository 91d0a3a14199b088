// The three diagnostics commands on a headless host with the shared
// service-manager slot: the gathering order (configuration first, then the
// slot), the export's metric (counted before anything can fail it, not when
// the configuration cannot be read), the answers' forms, and the support
// report's consent refusal after the snapshot was built.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config_store.h"
#include "data_root_fixture.h"
#include "diagnostics/commands.h"
#include "diagnostics/snapshot.h"
#include "framework/app.h"
#include "framework/command.h"
#include "framework/headless_host.h"
#include "issue_reporting_sentry/support_report.h"
#include "service_manager/service_manager.h"

namespace marrowby::diagnostics {
namespace {

using testing::DataRootTest;
using testing::run_program;
namespace fs = std::filesystem;

// Builds a headless host over the fixture's FakeEnv and a state map that manages a service-manager
// slot, which the test keeps so it can poison it. It also fills a command table with the three
// diagnostics commands.
class DiagnosticsCommandsTest : public DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    // env_ is a member the fixture owns; the no-op deleter keeps the shared pointer from ever
    // deleting it.
    env_ptr_ = std::shared_ptr<platform::Env>(&env_, [](platform::Env*) {});
    host_ = std::make_shared<framework::HeadlessHost>(env_ptr_);
    states_ = std::make_shared<framework::StateMap>();
    slot_ = std::make_shared<service_manager::ServiceManagerSlot>();
    states_->manage(slot_);
    register_diagnostics_commands(table_);
  }
  // The host is waited on and released before the base TearDown removes the temporary folder the
  // commands work in.
  void TearDown() override {
    host_->wait_idle();
    host_.reset();
    DataRootTest::TearDown();
  }

  // Builds a fresh handle on the same host and states for each call and passes an empty object as
  // arguments. An unknown name gives a failure, not a crash.
  Result<OrderedJson> invoke(const std::string& name) {
    const framework::CommandFn* fn = table_.find(name);
    if (!fn) return fail("no command " + name);
    framework::AppHandle app(host_, states_);
    return (*fn)(framework::Args(name, OrderedJson::object()), app);
  }

  // A new store over home() reads the metrics back from disk, so only what a command saved is
  // counted.
  std::uint64_t exports_counted() { return config::ConfigStore(env_, home()).load_kpis().diagnostics_exports; }

  std::shared_ptr<platform::Env> env_ptr_;
  std::shared_ptr<framework::HeadlessHost> host_;
  std::shared_ptr<framework::StateMap> states_;
  std::shared_ptr<service_manager::ServiceManagerSlot> slot_;
  framework::CommandTable table_;
};

TEST_F(DiagnosticsCommandsTest, EachCommandIsDeclaredForTheApplicationPageOnly) {
  for (const char* name : {"get_diagnostics", "export_diagnostics_bundle", "send_diagnostics_now"}) {
    EXPECT_EQ(table_.access(name), std::optional(framework::CommandAccess::kAppPage)) << name;
  }
}

// No service manager sits in the slot, so every service reads as stopped or not running. Loading
// the configuration is what creates desktop-config.json.
TEST_F(DiagnosticsCommandsTest, WithAnEmptySlotTheSnapshotShowsTheOfflineServicesAndCreatesTheConfiguration) {
  const fs::path config_file = home() / "desktop-config.json";
  ASSERT_FALSE(fs::exists(config_file));
  auto answer = invoke("get_diagnostics");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(fs::exists(config_file));
  EXPECT_EQ((*answer)["analysis"]["status"], "Stopped");
  EXPECT_EQ((*answer)["control_plane"]["name"], "control-plane");
  EXPECT_EQ((*answer)["web"]["detail"], "Not running.");
  EXPECT_EQ((*answer)["config"]["reelhall_home"], home().string());
  // The snapshot has 14 top-level keys; any key added or removed changes this count.
  EXPECT_EQ(answer->size(), 14u);
  // get_diagnostics records no metric.
  EXPECT_EQ(exports_counted(), 0u);
}

// Poisoning the slot makes each command fail with the lock's text, after the configuration was
// loaded and saved.
TEST_F(DiagnosticsCommandsTest, APoisonedSlotFailsEveryCommandAfterTheConfigurationWasLoaded) {
  slot_->poison();
  for (const char* name : {"get_diagnostics", "export_diagnostics_bundle", "send_diagnostics_now"}) {
    SCOPED_TRACE(name);
    auto answer = invoke(name);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "poisoned lock: another task failed inside");
  }
  // The file exists, so the configuration was loaded before the slot was looked at.
  EXPECT_TRUE(fs::exists(home() / "desktop-config.json"));
  // The export counted itself before it met the lock.
  EXPECT_EQ(exports_counted(), 1u);
}

TEST_F(DiagnosticsCommandsTest, AnUnreadableConfigurationIsTheAnswerBeforeTheSlotIsLookedAtAndCountsNoExport) {
  // Loading once first creates the file, so what follows is a read failure, not a missing file.
  load_config();  // the file exists
  env_.fail_reads_of(home() / "desktop-config.json", "Permission denied (os error 13)");
  slot_->poison();  // would be the answer if the slot were looked at first
  for (const char* name : {"get_diagnostics", "export_diagnostics_bundle", "send_diagnostics_now"}) {
    SCOPED_TRACE(name);
    auto answer = invoke(name);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Permission denied (os error 13)");
  }
  // Failures are cleared first, because exports_counted reads the same file that was made
  // unreadable.
  env_.clear_failures();
  // No export was counted, so the count is taken only after the configuration was read.
  EXPECT_EQ(exports_counted(), 0u);
}

TEST_F(DiagnosticsCommandsTest, TheExportAnswersABundleThatCountsItselfAndHoldsTheLogs) {
  write(home() / "logs" / "control-plane.log", "listening\n");
  auto answer = invoke("export_diagnostics_bundle");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(answer->is_string());
  // The answer is the path of the new zip, as a JSON string.
  const fs::path zip = answer->get<std::string>();
  EXPECT_EQ(zip.filename(), "marrowby-diagnostics.zip");
  EXPECT_EQ(exports_counted(), 1u);

  const auto listed = run_program("/usr/bin/unzip -l " + zip.string());
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("diagnostics.json"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("control-plane.log"), std::string::npos) << listed.output;
  // unzip -p prints the entry's bytes; run_program also captures stderr, so the status is checked
  // before the output is parsed.
  const auto json = run_program("/usr/bin/unzip -p " + zip.string() + " diagnostics.json");
  ASSERT_EQ(json.status, 0) << json.output;
  auto snapshot = parse_strict_ordered_json(json.output);
  ASSERT_TRUE(snapshot.has_value()) << json.output.substr(0, 200);
  // The bundle's metrics already count the export that made it.
  EXPECT_EQ((*snapshot)["kpis"]["diagnostics_exports"], 1);
  EXPECT_EQ((*snapshot)["analysis"]["status"], "Stopped");

  // A second export is counted again and gets a bundle of its own.
  auto again = invoke("export_diagnostics_bundle");
  ASSERT_TRUE(again.has_value()) << again.error();
  // The second export gets its own path, and the first archive is left in place.
  EXPECT_NE(again->get<std::string>(), zip.string());
  EXPECT_EQ(exports_counted(), 2u);
  EXPECT_TRUE(fs::exists(zip));
}

// The temp path runs through a regular file, so the bundle cannot be written; the answer is the
// system text, yet the export stays counted.
TEST_F(DiagnosticsCommandsTest, AFailedBundleIsAnsweredWithItsTextAndStaysCounted) {
  write(root_ / "a-file", "x");
  env_.set_var("TMPDIR", (root_ / "a-file" / "tmp").string());
  auto answer = invoke("export_diagnostics_bundle");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "File exists (os error 17)");
  EXPECT_EQ(exports_counted(), 1u);
}

// The default configuration gives no consent, so the command is refused, and no file appears at
// the support-report queue path.
TEST_F(DiagnosticsCommandsTest, ASupportReportWithoutConsentIsRefusedAndQueuesNothing) {
  auto answer = invoke("send_diagnostics_now");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Issue reporting is disabled. Enable it in Diagnostics to send a support report.");
  EXPECT_FALSE(fs::exists(issue_reporting_sentry::support_report_queue_path(home())));
}

// support_summary copies the version, the three service statuses keyed by service name, the
// updater status and the beat_this status. librosa's status is set only to show that beat_this is
// the one taken.
TEST(SupportSummary, TakesTheVersionTheServiceStatusesTheUpdaterAndBeatThis) {
  DiagnosticsSnapshot s;
  s.app_version = "0.2.9";
  s.analysis.status = "Healthy";
  s.control_plane.status = "Failed";
  s.web.status = "unknown";
  s.runtime_updates.status = "up_to_date";
  s.mir.beat_this.status = "Missing";
  s.mir.librosa.status = "Present";
  const auto summary = support_summary(s);
  EXPECT_EQ(summary.app_version, "0.2.9");
  EXPECT_EQ(summary.services, (std::map<std::string, std::string>{
                                  {"analysis", "Healthy"}, {"control-plane", "Failed"}, {"web", "unknown"}}));
  EXPECT_EQ(summary.runtime_updates_status, "up_to_date");
  EXPECT_EQ(summary.mir_beat_this_status, "Missing");
}

}  // namespace
}  // namespace marrowby::diagnostics
