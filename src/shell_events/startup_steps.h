#pragma once
// The stage of a failed service start and the failed start-up step the page
// is sent for it. Free of shared state; callable from any thread.
//
// A failure knows its own stage: the failures of a start carry a
// StartFailureKind beside their text, and the class follows from the kind.
#include <string_view>

#include "shell_events/shell_events.h"

namespace marrowby::shell_events {

// Which stage a failed start belongs to, as fixed texts: step, label and
// summary for the failed start-up step, code for the start-up issue event.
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

enum class StartFailureKind {
  kRuntimePrepare,  // the payload could not be extracted, read or activated
  kServiceStart,    // everything else that fails a start
};

const StartFailureClass& start_failure_class(StartFailureKind kind);

// Sends the failed step of the kind's class with the class summary as detail;
// the error text itself is not sent (the page has it as the answer of its
// start call).
void emit_start_failure_step(const ShellEvents& events, StartFailureKind kind);

}  // namespace marrowby::shell_events
