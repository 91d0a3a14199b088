/*
 * Maps a failure kind to its fixed step texts and sends the failed step. Any kind other than
 * kRuntimePrepare falls to the service-start class.
 */
#include "shell_events/startup_steps.h"

#include <string>

namespace marrowby::shell_events {

const StartFailureClass& start_failure_class(StartFailureKind kind) {
  return kind == StartFailureKind::kRuntimePrepare ? kRuntimePrepareFailure : kServiceStartFailure;
}

void emit_start_failure_step(const ShellEvents& events, StartFailureKind kind) {
  const StartFailureClass& cls = start_failure_class(kind);
  events.startup_step(cls.step, "failed", cls.label, std::string(cls.summary));
}

}  // namespace marrowby::shell_events
