// The issue events of the local services' failures.
#include "service_manager/reporting.h"

#include "config/kpis.h"
#include "issue_reporting/builders.h"
#include "platform/platform.h"
#include "runtime_layout/runtime_locations.h"
#include "service_manager/fixture.h"
#include "testkit/files.h"

namespace marrowby::service_manager::testing {

using testkit::create_folders;
using testkit::write_file;

namespace {

using issue_reporting::IssueEvent;
using issue_reporting::IssueSeverity;
using issue_reporting::ServiceFailure;
using issue_reporting::StartupFailure;
using issue_reporting::TextMap;
using shell_events::StartFailureKind;

// The suffix that the reporting code is expected to append after it cuts a field to 120
// characters.
const std::string kEllipsis = "\xE2\x80\xA6(truncated)";

class ReportingTest : public ServiceTest {
 protected:
  // Every event below takes an explicit timestamp argument, so the fixture's clock choice is
  // overridden to false.
  bool real_clock() const override { return false; }
  void SetUp() override {
    ServiceTest::SetUp();
    // The config comes from the fixture's store, so the events see exactly what the store saved. A
    // failed load stops the test inside SetUp.
    auto loaded = store().load();
    ASSERT_TRUE(loaded) << loaded.error();
    cfg_ = *loaded;
  }
  config::AppConfig cfg_;
};

TEST_F(ReportingTest, AServiceFailureCarriesTheExitedServiceInMessageTagsAndKind) {
  struct Case {
    std::string service;
    std::optional<std::int32_t> code;
    std::string message;
    TextMap tags;
  };
  // The first code is 0xC0000005 cast to int32, which gives -1073741819. The second is INT32_MIN,
  // written as -2147483647 - 1 to avoid an overflowing literal. Both must appear in signed decimal
  // in the message and in the exit_code tag.
  const std::vector<Case> cases = {
      {"analysis",
       static_cast<std::int32_t>(0xC0000005u),
       "Service 'analysis' exited unexpectedly (code=-1073741819).",
       {{"exit_code", "-1073741819"}, {"service", "analysis"}, {"was_busy", "false"}}},
      {"web",
       -2147483647 - 1,
       "Service 'web' exited unexpectedly (code=-2147483648).",
       {{"exit_code", "-2147483648"}, {"service", "web"}, {"was_busy", "false"}}},
      {"control-plane",
       137,
       "Service 'control-plane' exited unexpectedly (code=137).",
       {{"exit_code", "137"}, {"service", "control-plane"}, {"was_busy", "false"}}},
      {"web", std::nullopt, "Service 'web' exited unexpectedly.", {{"service", "web"}, {"was_busy", "false"}}},
  };
  // When there is no code, the message drops the parenthesis and the tag map has no exit_code key.
  // Every case passes was_busy false, so that tag is always "false" here.
  for (const auto& c : cases) {
    // The arguments are the timestamp, the exit payload {service, code, was_busy}, the config and
    // the store. With this fresh store, the event must carry no detail, breadcrumbs or kpis.
    IssueEvent e = build_service_failure_event(1700000000, {c.service, c.code, false}, cfg_, store());
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.tags, c.tags);
    EXPECT_EQ(std::get<ServiceFailure>(e.kind), (ServiceFailure{c.service, c.code, false}));
    EXPECT_EQ(e.severity, IssueSeverity::error);
    EXPECT_FALSE(e.detail.has_value());
    EXPECT_TRUE(e.breadcrumbs.empty());
    EXPECT_FALSE(e.kpis.has_value());
  }
}

TEST_F(ReportingTest, AServiceFailureWithoutPayloadOrMetricsReadsAsTheReferenceLine) {
  IssueEvent e = build_service_failure_event(1700000000, {"web", 1, false}, cfg_, store());
  // The whole compact encoding is compared as one literal. That makes key order, the null
  // payload_version and the backend_available map part of the contract. Only platform and arch
  // vary by build.
  EXPECT_EQ(
      issue_reporting::encode_issue_event_compact(e).value(),
      R"({"t_unix_seconds":1700000000,"severity":"error","kind":{"type":"service_failure","service":"web","exit_code":1,"was_busy":false},"message":"Service 'web' exited unexpectedly (code=1).","detail":null,"tags":{"exit_code":"1","service":"web","was_busy":"false"},"runtime":{"shell_version":"0.2.9","payload_version":null,"platform":")" +
          std::string(platform::kPlatformName) + R"(","arch":")" + std::string(platform::kArchName) +
          R"(","backend_available":{"beat_this":false}},"breadcrumbs":[]})");
}

TEST_F(ReportingTest, ALongServiceNameIsCutInTagAndKindButWholeInTheMessage) {
  // The name is 300 characters. The tag and the kind keep the first 120 plus the suffix, while the
  // message keeps all 300.
  std::string name(300, 'n');
  IssueEvent e = build_service_failure_event(1, {name, std::nullopt, true}, cfg_, store());
  EXPECT_EQ(e.tags.at("service"), std::string(120, 'n') + kEllipsis);
  EXPECT_EQ(e.tags.at("was_busy"), "true");
  EXPECT_EQ(std::get<ServiceFailure>(e.kind).service, std::string(120, 'n') + kEllipsis);
  EXPECT_EQ(e.message, "Service '" + name + "' exited unexpectedly.");
}

TEST_F(ReportingTest, TheActivePayloadAndTheStoresRecordedMetricsAreAttached) {
  ASSERT_TRUE(create_folders(runtime_layout::runtime_dir(cfg_)));
  // The version file is written with surrounding whitespace, and the event is expected to carry it
  // trimmed to 1.4.0.
  ASSERT_TRUE(write_file(runtime_layout::active_payload_version_path(cfg_), " 1.4.0\n"));
  // After one recorded startup attempt, the event carries the store's KPIs. A start-all failure
  // event built from the same store must carry identical KPIs.
  store().record_startup_attempt();
  IssueEvent e = build_service_failure_event(1, {"web", 1, false}, cfg_, store());
  EXPECT_EQ(e.runtime.payload_version, "1.4.0");
  EXPECT_EQ(e.runtime.shell_version, "0.2.9");
  EXPECT_EQ(e.runtime.platform, platform::kPlatformName);
  EXPECT_EQ(e.runtime.backend_available, (std::map<std::string, bool>{{"beat_this", false}}));
  ASSERT_TRUE(e.kpis.has_value());
  EXPECT_EQ(e.kpis->startup_attempts, 1u);
  EXPECT_EQ(build_start_all_failure_event(1, "x", cfg_, store()).kpis, e.kpis);
}

TEST_F(ReportingTest, AStartupFailureCarriesItsStageAndTheCodeOfItsKindNotOfItsText) {
  struct Case {
    const char* name;
    std::function<IssueEvent(std::string_view)> build;
    StartupFailure kind;
  };
  // Each builder is wrapped so that both error texts run through all three. The stage comes from
  // the builder, and the code comes from the StartFailureKind (or from the fixed start_all code),
  // never from the text.
  const Case cases[] = {
      {"a launch failure",
       [&](std::string_view error) { return build_start_all_failure_event(9, error, cfg_, store()); },
       {"start_all", "service_start_failed"}},
      {"an archive entry that could not be unpacked",
       [&](std::string_view error) {
         return build_runtime_prepare_failure_event(9, StartFailureKind::kRuntimePrepare, error, cfg_, store());
       },
       {"prepare_runtime", "runtime_prepare_failed"}},
      {"any other preparation failure",
       [&](std::string_view error) {
         return build_runtime_prepare_failure_event(9, StartFailureKind::kServiceStart, error, cfg_, store());
       },
       {"prepare_runtime", "service_start_failed"}},
  };
  // The texts read like the other kind, or like none: only the kind counts.
  for (const auto& c : cases) {
    // The first text holds a path under /home/, and its detail must read with that path replaced
    // by <path>. The second text must pass through unchanged.
    for (const std::string error : {"Failed to unpack payload at /home/musician/x",
                                    "Failed to start web (next): No such file or directory (os error 2)"}) {
      IssueEvent e = c.build(error);
      EXPECT_EQ(std::get<StartupFailure>(e.kind), c.kind) << c.name << ": " << error;
      EXPECT_EQ(e.message, "Desktop services failed to start");
      EXPECT_EQ(e.detail, error.find("/home/") == std::string::npos ? error : "Failed to unpack payload at <path>");
      // Startup failures carry no tags, unlike service failures.
      EXPECT_TRUE(e.tags.empty());
      EXPECT_EQ(e.severity, IssueSeverity::error);
      EXPECT_EQ(e.t_unix_seconds, 9u);
    }
  }
}

}  // namespace
}  // namespace marrowby::service_manager::testing
