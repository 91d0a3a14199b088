#include "shell_events/startup_steps.h"

#include <array>
#include <string>

namespace marrowby::shell_events {
namespace {

// Lower-cases as far as matching the ASCII phrases below needs: ASCII letters,
// KELVIN SIGN (U+212A) to "k", and LATIN CAPITAL LETTER I WITH DOT ABOVE
// (U+0130) to "i" plus COMBINING DOT ABOVE. No other character lower-cases
// into ASCII, so substring matches come out as with full Unicode lower-casing.
std::string lower_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (text.substr(i, 2) == "\xC4\xB0") {
      out += "i\xCC\x87";
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

constexpr std::array<std::string_view, 6> kRuntimePreparePhrases = {
    "failed to extract",
    "failed to unpack",
    "failed to extract archive entry",
    "failed to open payload archive",
    "failed to read payload archive",
    "failed to activate staged payload directory",
};

}  // namespace

const StartFailureClass& start_failure_class(StartFailureKind kind) {
  return kind == StartFailureKind::kRuntimePrepare ? kRuntimePrepareFailure : kServiceStartFailure;
}

StartFailureKind start_failure_kind_of(std::string_view error) {
  std::string lowered = lower_for_matching(error);
  for (std::string_view phrase : kRuntimePreparePhrases) {
    if (lowered.find(phrase) != std::string::npos) return StartFailureKind::kRuntimePrepare;
  }
  return StartFailureKind::kServiceStart;
}

StartFailureClass classify_start_failure(std::string_view error) {
  return start_failure_class(start_failure_kind_of(error));
}

void emit_start_failure_step(const ShellEvents& events, StartFailureKind kind) {
  const StartFailureClass& cls = start_failure_class(kind);
  events.startup_step(cls.step, "failed", cls.label, std::string(cls.summary));
}

}  // namespace marrowby::shell_events
