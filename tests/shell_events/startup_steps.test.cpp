/*
 * Checks how a start failure's kind alone picks the step, label, summary and code. It also checks
 * that emit_start_failure_step sends that summary to the page as a failed startup step, or sends
 * nothing when the emitter has no application.
 */
#include "shell_events/startup_steps.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/headless_host.h"
#include "testkit/fake_env.h"

namespace marrowby::shell_events {
namespace {

// The class follows from the kind the failure carries, whatever its text.
TEST(StartFailure, TheClassOfEachKind) {
  struct Case {
    StartFailureKind kind;
    StartFailureClass expected;
  };
  const std::vector<Case> cases = {
      {StartFailureKind::kRuntimePrepare,
       {"runtime-update-stage", "Preparing runtime", "Runtime update could not be prepared.",
        "runtime_prepare_failed"}},
      {StartFailureKind::kServiceStart,
       {"services", "Starting services", "A local service could not be started.", "service_start_failed"}},
  };
  // The code field names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(start_failure_class(c.kind), c.expected) << c.expected.code;
}

TEST(StartFailureStep, SendsTheClassSummaryNotTheError) {
  auto host = std::make_shared<framework::HeadlessHost>(std::make_shared<testkit::FakeEnv>());
  framework::AppHandle app{host, std::make_shared<framework::StateMap>()};
  // A new emitter per call, all on the same handle, so both steps reach the host in call order.
  emit_start_failure_step(ShellEvents(app), StartFailureKind::kRuntimePrepare);
  emit_start_failure_step(ShellEvents(app), StartFailureKind::kServiceStart);
  emit_start_failure_step(ShellEvents(), StartFailureKind::kServiceStart);  // silent
  auto events = host->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "marrowby://startup-step");
  // The payload carries the class's step, label and summary with status failed; the class code is
  // not part of it.
  EXPECT_EQ(dump_compact(events[0].second),
            "{\"detail\":\"Runtime update could not be prepared.\",\"label\":\"Preparing runtime\","
            "\"status\":\"failed\",\"step\":\"runtime-update-stage\"}");
  EXPECT_EQ(dump_compact(events[1].second),
            "{\"detail\":\"A local service could not be started.\",\"label\":\"Starting services\","
            "\"status\":\"failed\",\"step\":\"services\"}");
}

}  // namespace
}  // namespace marrowby::shell_events
