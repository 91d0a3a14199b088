#pragma once
// Transitional: the start-up step events and the classes of a failed start
// now live in shell_events (shell_events/shell_events.h for the payload and
// the emitter, shell_events/startup_steps.h for the classes). These names
// forward there until their callers have moved. Their includers link
// shell_events themselves.
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "shell_events/shell_events.h"
#include "shell_events/startup_steps.h"

namespace marrowby::config {

using shell_events::classify_start_failure;
using shell_events::kRuntimePrepareFailure;
using shell_events::kServiceStartFailure;
using shell_events::kStartupStepEvent;
using shell_events::StartFailureClass;
using shell_events::StartupStepPayload;

inline OrderedJson startup_step_payload_json(const StartupStepPayload& payload) {
  return shell_events::to_json(payload);
}

inline void emit_startup_step(const framework::AppHandle* app_or_null, std::string_view step, std::string_view status,
                              std::string_view label, std::optional<std::string> detail) {
  shell_events::ShellEvents(app_or_null).startup_step(step, status, label, std::move(detail));
}

inline void emit_start_failure_step(const framework::AppHandle& app, std::string_view error) {
  shell_events::emit_start_failure_step(shell_events::ShellEvents(app), shell_events::start_failure_kind_of(error));
}

}  // namespace marrowby::config
