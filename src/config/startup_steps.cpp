#include "config/startup_steps.h"

#include <array>

namespace marrowby::config {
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

OrderedJson startup_step_payload_json(const StartupStepPayload& payload) {
  OrderedJson out = OrderedJson::object();
  out["detail"] = payload.detail ? OrderedJson(*payload.detail) : OrderedJson(nullptr);
  out["label"] = payload.label;
  out["status"] = payload.status;
  out["step"] = payload.step;
  return out;
}

void emit_startup_step(const framework::AppHandle* app_or_null, std::string_view step, std::string_view status,
                       std::string_view label, std::optional<std::string> detail) {
  if (app_or_null == nullptr) return;
  StartupStepPayload payload{std::string(step), std::string(status), std::string(label), std::move(detail)};
  try {
    app_or_null->emit(std::string(kStartupStepEvent), startup_step_payload_json(payload));
  } catch (...) {
    // A page that cannot be reached simply misses the step.
  }
}

StartFailureClass classify_start_failure(std::string_view error) {
  std::string lowered = lower_for_matching(error);
  for (std::string_view phrase : kRuntimePreparePhrases) {
    if (lowered.find(phrase) != std::string::npos) return kRuntimePrepareFailure;
  }
  return kServiceStartFailure;
}

void emit_start_failure_step(const framework::AppHandle& app, std::string_view error) {
  StartFailureClass cls = classify_start_failure(error);
  emit_startup_step(&app, cls.step, "failed", cls.label, std::string(cls.summary));
}

}  // namespace marrowby::config
