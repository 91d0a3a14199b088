#include "config/startup_steps.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "framework/headless_host.h"

namespace marrowby::config {
namespace {

// The handle shares this host, so every event emitted through &app lands in host->events() for the
// test to read.
struct HostFixture : ::testing::Test {
  std::shared_ptr<framework::HeadlessHost> host = std::make_shared<framework::HeadlessHost>();
  framework::AppHandle app{host, std::make_shared<framework::StateMap>()};
};

using StartupSteps = HostFixture;

// The compact dump lists the keys as detail, label, status, step, not in argument order; a nullopt
// detail becomes JSON null, and a given one is copied as is.
TEST_F(StartupSteps, EmitsAllFourKeysInKeyOrder) {
  emit_startup_step(&app, "services", "active", "Starting services", std::nullopt);
  emit_startup_step(&app, "runtime-update-stage", "done", "Updating runtime payload", "Runtime payload 1.4.0 ready");
  auto events = host->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "marrowby://startup-step");
  EXPECT_EQ(dump_compact(events[0].second),
            "{\"detail\":null,\"label\":\"Starting services\",\"status\":\"active\",\"step\":\"services\"}");
  EXPECT_EQ(dump_compact(events[1].second),
            "{\"detail\":\"Runtime payload 1.4.0 ready\",\"label\":\"Updating runtime payload\","
            "\"status\":\"done\",\"step\":\"runtime-update-stage\"}");
}

// A null application pointer is accepted; the call returns without emitting anything.
TEST_F(StartupSteps, WithoutAnApplicationNothingHappens) {
  emit_startup_step(nullptr, "services", "active", "Starting services", std::nullopt);
  EXPECT_TRUE(host->events().empty());
}

// The runtime phrases may sit anywhere in the text ("context: failed to unpack inside") and in any
// letter case. A broken phrase ("extrac t") or the empty string falls to the service-start class.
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
    // Streaming the error text names the failing case in the report, since all cases share one
    // loop.
    EXPECT_EQ(classify_start_failure(c.error), c.runtime_prepare ? kRuntimePrepareFailure : kServiceStartFailure)
        << c.error;
  }
  EXPECT_EQ(kRuntimePrepareFailure.code, "runtime_prepare_failed");
  EXPECT_EQ(kServiceStartFailure.code, "service_start_failed");
}

using StartFailureStep = HostFixture;

// The second error carries "secret detail", yet its payload holds only the class's fixed summary
// and label; the error text itself never reaches the host.
TEST_F(StartFailureStep, SendsTheClassSummaryNotTheError) {
  emit_start_failure_step(app, "Failed to unpack x");
  emit_start_failure_step(app, "Failed to spawn web: secret detail");
  auto events = host->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(dump_compact(events[0].second),
            "{\"detail\":\"Runtime update could not be prepared.\",\"label\":\"Preparing runtime\","
            "\"status\":\"failed\",\"step\":\"runtime-update-stage\"}");
  EXPECT_EQ(dump_compact(events[1].second),
            "{\"detail\":\"A local service could not be started.\",\"label\":\"Starting services\","
            "\"status\":\"failed\",\"step\":\"services\"}");
}

}  // namespace
}  // namespace marrowby::config
