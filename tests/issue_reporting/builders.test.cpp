#include "issue_reporting/builders.h"

#include <gtest/gtest.h>

#include "config/kpis.h"
#include "config/runtime_locations.h"
#include "config/startup_steps.h"
#include "issue_reporting/redact.h"
#include "platform/platform.h"
#include "support/io.h"
#include "test_env.h"

namespace marrowby::issue_reporting {
namespace {

using testing_env::DataRootTest;

const std::string kEllipsis = "\xE2\x80\xA6(truncated)";

RuntimeMetadata plain_runtime() {
  return RuntimeMetadata{"0.2.9", std::nullopt, "linux", "x86_64", {{"beat_this", false}}};
}

IssueEvent build_with(std::string message, std::optional<std::string> detail = std::nullopt, TextMap tags = {},
                      std::vector<IssueBreadcrumb> crumbs = {}, IssueEventKind kind = Crash{"shell", std::nullopt}) {
  return build_issue_event(5, IssueSeverity::error, std::move(kind), std::move(message), std::move(detail),
                           std::move(tags), plain_runtime(), std::move(crumbs), std::nullopt);
}

TEST(IssueBuilder, KeepsTheLastTwentyFourBreadcrumbsInOrder) {
  for (std::size_t count : {0u, 24u, 30u}) {
    std::vector<IssueBreadcrumb> crumbs;
    for (std::size_t i = 1; i <= count; ++i) crumbs.push_back({i, "crumb " + std::to_string(i)});
    IssueEvent e = build_with("m", std::nullopt, {}, crumbs);
    ASSERT_EQ(e.breadcrumbs.size(), std::min<std::size_t>(count, 24)) << count;
    if (count == 30) {
      EXPECT_EQ(e.breadcrumbs.front().t_unix_seconds, 7u);
      EXPECT_EQ(e.breadcrumbs.front().message, "crumb 7");
      EXPECT_EQ(e.breadcrumbs.back().message, "crumb 30");
    }
  }
}

TEST(IssueBuilder, RedactsEveryFreeTextToItsLimit) {
  std::vector<IssueBreadcrumb> crumbs = {{1, "at /home/musician/x " + std::string(300, 'b')}};
  IssueEvent e = build_with(std::string(2001, 'm'), std::string(8000, 'd'),
                            {{"see /home/musician/x", "see /home/musician/x"}}, crumbs,
                            StartupFailure{std::string(300, 's'), "file:///tmp/x"});
  EXPECT_EQ(e.message, std::string(2000, 'm') + kEllipsis);
  EXPECT_EQ(e.detail, std::string(8000, 'd'));
  EXPECT_EQ(e.tags.at("see /home/musician/x"), "see <path>");
  EXPECT_EQ(e.breadcrumbs[0].message, "at <path> " + std::string(230, 'b') + kEllipsis);
  const auto& kind = std::get<StartupFailure>(e.kind);
  EXPECT_EQ(kind.stage, std::string(120, 's') + kEllipsis);
  EXPECT_EQ(kind.code, "<file_url>:///<path>");
  EXPECT_EQ(e.breadcrumbs[0].t_unix_seconds, 1u);

  IssueEvent no_detail = build_with("m");
  EXPECT_FALSE(no_detail.detail.has_value());
  EXPECT_NE(encode_issue_event_compact(no_detail).value().find(R"("detail":null)"), std::string::npos);

  IssueEvent other_kinds = build_with("m", std::nullopt, {}, {}, ManualSupportReport{"rep " + std::string(200, 'r')});
  EXPECT_EQ(std::get<ManualSupportReport>(other_kinds.kind).report_id, "rep " + std::string(116, 'r') + kEllipsis);
  IssueEvent update = build_with("m", std::nullopt, {}, {}, UpdateFailure{"C:\\x", std::nullopt});
  EXPECT_EQ(std::get<UpdateFailure>(update.kind).component, "<path>");
  EXPECT_FALSE(std::get<UpdateFailure>(update.kind).code.has_value());
}

TEST(IssueBuilder, RuntimeMetadataAndMetricsPassUnredacted) {
  RuntimeMetadata runtime = plain_runtime();
  runtime.payload_version = "/home/musician/payload";
  config::DesktopKpis kpis;
  kpis.last_startup_failed_stage = "/home/musician/stage";
  IssueEvent e = build_issue_event(1, IssueSeverity::info, Crash{"x", std::nullopt}, "m", std::nullopt, {}, runtime,
                                   {}, kpis);
  EXPECT_EQ(e.runtime, runtime);
  EXPECT_EQ(e.kpis, kpis);
  EXPECT_EQ(e.severity, IssueSeverity::info);
  EXPECT_EQ(e.t_unix_seconds, 1u);
}

class ServiceFailureEvent : public DataRootTest {};

TEST_F(ServiceFailureEvent, MessageTagsAndKindFromTheExitedService) {
  struct Case {
    std::string service;
    std::optional<std::int32_t> code;
    std::string message;
    TextMap tags;
  };
  const std::vector<Case> cases = {
      {"analysis", static_cast<std::int32_t>(0xC0000005u), "Service 'analysis' exited unexpectedly (code=-1073741819).",
       {{"exit_code", "-1073741819"}, {"service", "analysis"}, {"was_busy", "false"}}},
      {"web", -2147483647 - 1, "Service 'web' exited unexpectedly (code=-2147483648).",
       {{"exit_code", "-2147483648"}, {"service", "web"}, {"was_busy", "false"}}},
      {"control-plane", 137, "Service 'control-plane' exited unexpectedly (code=137).",
       {{"exit_code", "137"}, {"service", "control-plane"}, {"was_busy", "false"}}},
      {"web", std::nullopt, "Service 'web' exited unexpectedly.", {{"service", "web"}, {"was_busy", "false"}}},
  };
  auto cfg = config();
  for (const auto& c : cases) {
    IssueEvent e = build_service_failure_event(1700000000, {c.service, c.code, false}, cfg);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.tags, c.tags);
    EXPECT_EQ(std::get<ServiceFailure>(e.kind), (ServiceFailure{c.service, c.code, false}));
    EXPECT_EQ(e.severity, IssueSeverity::error);
    EXPECT_FALSE(e.detail.has_value());
    EXPECT_TRUE(e.breadcrumbs.empty());
    EXPECT_FALSE(e.kpis.has_value());
  }
}

TEST_F(ServiceFailureEvent, ReferenceLineWithoutPayloadOrMetrics) {
  IssueEvent e = build_service_failure_event(1700000000, {"web", 1, false}, config());
  EXPECT_EQ(encode_issue_event_compact(e).value(),
            R"({"t_unix_seconds":1700000000,"severity":"error","kind":{"type":"service_failure","service":"web","exit_code":1,"was_busy":false},"message":"Service 'web' exited unexpectedly (code=1).","detail":null,"tags":{"exit_code":"1","service":"web","was_busy":"false"},"runtime":{"shell_version":"0.2.9","payload_version":null,"platform":")" +
                std::string(platform::kPlatformName) + R"(","arch":")" + std::string(platform::kArchName) +
                R"(","backend_available":{"beat_this":false}},"breadcrumbs":[]})");
}

TEST_F(ServiceFailureEvent, LongServiceNameIsCutInTagAndKindButWholeInMessage) {
  std::string name(300, 'n');
  IssueEvent e = build_service_failure_event(1, {name, std::nullopt, true}, config());
  EXPECT_EQ(e.tags.at("service"), std::string(120, 'n') + kEllipsis);
  EXPECT_EQ(e.tags.at("was_busy"), "true");
  EXPECT_EQ(std::get<ServiceFailure>(e.kind).service, std::string(120, 'n') + kEllipsis);
  EXPECT_EQ(e.message, "Service '" + name + "' exited unexpectedly.");
}

TEST_F(ServiceFailureEvent, ActivePayloadAndRecordedMetricsAreAttached) {
  auto cfg = config();
  ASSERT_TRUE(create_dirs(config::runtime_dir(cfg)));
  ASSERT_TRUE(write_file(config::active_payload_version_path(cfg), " 1.4.0\n"));
  config::record_startup_attempt(cfg);
  IssueEvent e = build_service_failure_event(1, {"web", 1, false}, cfg);
  EXPECT_EQ(e.runtime.payload_version, "1.4.0");
  EXPECT_EQ(e.runtime.shell_version, "0.2.9");
  EXPECT_EQ(e.runtime.platform, platform::kPlatformName);
  EXPECT_EQ(e.runtime.backend_available, (std::map<std::string, bool>{{"beat_this", false}}));
  ASSERT_TRUE(e.kpis.has_value());
  EXPECT_EQ(e.kpis->startup_attempts, 1u);
}

TEST_F(ServiceFailureEvent, StartupFailureEventsCarryStageCodeAndErrorText) {
  auto cfg = config();
  IssueEvent spawn = build_start_all_failure_event(9, "Failed to spawn web: No such file or directory (os error 2)", cfg);
  EXPECT_EQ(std::get<StartupFailure>(spawn.kind), (StartupFailure{"start_all", "service_start_failed"}));
  EXPECT_EQ(spawn.message, "Desktop services failed to start");
  EXPECT_EQ(spawn.detail, "Failed to spawn web: No such file or directory (os error 2)");
  EXPECT_TRUE(spawn.tags.empty());
  EXPECT_EQ(spawn.severity, IssueSeverity::error);
  EXPECT_EQ(spawn.t_unix_seconds, 9u);

  IssueEvent prepare = build_runtime_prepare_failure_event(9, "Failed to extract payload at /home/musician/x", cfg);
  const auto& kind = std::get<StartupFailure>(prepare.kind);
  EXPECT_EQ(kind.stage, "prepare_runtime");
  EXPECT_EQ(kind.code, std::string(config::classify_start_failure("Failed to extract payload at /home/musician/x").code));
  EXPECT_EQ(prepare.detail, "Failed to extract payload at <path>");
}

}  // namespace
}  // namespace marrowby::issue_reporting
