#pragma once
// Start-up progress events (marrowby://startup-step) and the classification
// of a failed service start. Free of shared state; callable from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "support/json.h"

namespace marrowby::config {

inline constexpr std::string_view kStartupStepEvent = "marrowby://startup-step";

// The event payload. status is "active", "done" or "failed".
struct StartupStepPayload {
  std::string step;
  std::string status;
  std::string label;
  std::optional<std::string> detail;

  bool operator==(const StartupStepPayload&) const = default;
};

// All four keys in ascending key order (detail, label, status, step); an
// absent detail is null.
OrderedJson startup_step_payload_json(const StartupStepPayload& payload);

// Emits marrowby://startup-step to every listener. Does nothing without an
// application handle; an emit failure is ignored.
void emit_startup_step(const framework::AppHandle* app_or_null, std::string_view step, std::string_view status,
                       std::string_view label, std::optional<std::string> detail);

// Which stage a failed start belongs to, as fixed texts.
struct StartFailureClass {
  std::string_view step;
  std::string_view label;
  std::string_view summary;
  std::string_view code;

  bool operator==(const StartFailureClass&) const = default;
};

inline constexpr StartFailureClass kRuntimePrepareFailure{
    "runtime-update-stage", "Preparing runtime", "Runtime update could not be prepared.", "runtime_prepare_failed"};
inline constexpr StartFailureClass kServiceStartFailure{
    "services", "Starting services", "A local service could not be started.", "service_start_failed"};

// The runtime-preparation class when the lower-cased error text contains one
// of the extraction/activation phrases, otherwise the service-start class.
StartFailureClass classify_start_failure(std::string_view error);

// Emits the failed step of the error's class with the class summary as detail
// (the error text itself is not sent).
void emit_start_failure_step(const framework::AppHandle& app, std::string_view error);

}  // namespace marrowby::config
