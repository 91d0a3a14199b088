#include "issue_reporting/builders.h"

#include <gtest/gtest.h>

#include "issue_reporting/redact.h"
#include "platform/platform.h"
#include "runtime_layout/runtime_locations.h"
#include "test_env.h"

namespace marrowby::issue_reporting {
namespace {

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
  IssueEvent e =
      build_with(std::string(2001, 'm'), std::string(8000, 'd'), {{"see /home/musician/x", "see /home/musician/x"}},
                 crumbs, StartupFailure{std::string(300, 's'), "file:///tmp/x"});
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
  IssueEvent e =
      build_issue_event(1, IssueSeverity::info, Crash{"x", std::nullopt}, "m", std::nullopt, {}, runtime, {}, kpis);
  EXPECT_EQ(e.runtime, runtime);
  EXPECT_EQ(e.kpis, kpis);
  EXPECT_EQ(e.severity, IssueSeverity::info);
  EXPECT_EQ(e.t_unix_seconds, 1u);
}

class RuntimeMetadataOfTheDataRoot : public testing_env::DataRootTest {};

// The active payload pointer is read through the door on every collection.
TEST_F(RuntimeMetadataOfTheDataRoot, ActivePayloadComesThroughTheDoor) {
  auto cfg = config();
  RuntimeMetadata none = collect_runtime_metadata(env(), cfg);
  EXPECT_EQ(none, (RuntimeMetadata{"0.2.9",
                                   std::nullopt,
                                   std::string(platform::kPlatformName),
                                   std::string(platform::kArchName),
                                   {{"beat_this", false}}}));

  const auto pointer = runtime_layout::active_payload_version_path(cfg);
  ASSERT_TRUE(env().create_folders(pointer.parent_path()));
  ASSERT_TRUE(env().write_file(pointer, " 1.4.0\n"));
  EXPECT_EQ(collect_runtime_metadata(env(), cfg).payload_version, "1.4.0");
  env().fail_reads_of(pointer, "Permission denied (os error 13)");
  EXPECT_EQ(collect_runtime_metadata(env(), cfg).payload_version, std::nullopt);
}

}  // namespace
}  // namespace marrowby::issue_reporting
