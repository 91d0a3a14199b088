#include "shell_events/startup_steps.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/headless_host.h"
#include "testkit/fake_env.h"

namespace marrowby::shell_events {
namespace {

TEST(StartFailure, ClassifiesByPhraseWhateverTheCase) {
  struct Case {
    std::string error;
    bool runtime_prepare;
  };
  const std::vector<Case> cases = {
      {"Failed to extract payload: disk full", true},
      {"FAILED TO EXTRACT payload", true},
      {"Failed to unpack x", true},
      {"Failed to extract archive entry a/b: unexpected end of file", true},
      {"Failed to open payload archive /r/payload.tar.gz: No such file", true},
      {"Failed to read payload archive: truncated", true},
      {"Failed to activate staged payload directory: rename failed", true},
      {"context: failed to unpack inside", true},
      {"Failed to unpac\xE2\x84\xAA x", true},  // KELVIN SIGN lower-cases to k
      {"Failed to spawn analysis service: No such file or directory", false},
      {"No usable runtime found. Expected bundled workspace at /w but package.json is missing.", false},
      {"Failed to extrac t", false},
      {"F\xC4\xB0LED to extract", false},  // dotted capital I does not lower-case to a plain i
      {"", false},
  };
  for (const auto& c : cases) {
    const StartFailureKind kind =
        c.runtime_prepare ? StartFailureKind::kRuntimePrepare : StartFailureKind::kServiceStart;
    EXPECT_EQ(start_failure_kind_of(c.error), kind) << c.error;
    EXPECT_EQ(classify_start_failure(c.error), c.runtime_prepare ? kRuntimePrepareFailure : kServiceStartFailure)
        << c.error;
  }
  EXPECT_EQ(start_failure_class(StartFailureKind::kRuntimePrepare).code, "runtime_prepare_failed");
  EXPECT_EQ(start_failure_class(StartFailureKind::kServiceStart).code, "service_start_failed");
}

TEST(StartFailureStep, SendsTheClassSummaryNotTheError) {
  auto host = std::make_shared<framework::HeadlessHost>(std::make_shared<testkit::FakeEnv>());
  framework::AppHandle app{host, std::make_shared<framework::StateMap>()};
  emit_start_failure_step(ShellEvents(app), StartFailureKind::kRuntimePrepare);
  emit_start_failure_step(ShellEvents(app), StartFailureKind::kServiceStart);
  emit_start_failure_step(ShellEvents(), StartFailureKind::kServiceStart);  // silent
  auto events = host->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "marrowby://startup-step");
  EXPECT_EQ(dump_compact(events[0].second),
            "{\"detail\":\"Runtime update could not be prepared.\",\"label\":\"Preparing runtime\","
            "\"status\":\"failed\",\"step\":\"runtime-update-stage\"}");
  EXPECT_EQ(dump_compact(events[1].second),
            "{\"detail\":\"A local service could not be started.\",\"label\":\"Starting services\","
            "\"status\":\"failed\",\"step\":\"services\"}");
}

}  // namespace
}  // namespace marrowby::shell_events
