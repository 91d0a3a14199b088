/*
 * Copies the running shell version and the configuration's three recovery markers into one record,
 * then turns that record into the ordered JSON answer with null standing for an absent marker.
 */
#include "config/recovery_info.h"

namespace marrowby::config {

StartupRecoveryInfo startup_recovery_info(const AppConfig& config) {
  const StartupRecoveryState& state = config.startup_recovery;
  return StartupRecoveryInfo{
      .current_shell_version = std::string(kShellVersion),
      .pending_shell_update_version = state.pending_shell_update_version,
      .last_auto_attempted_shell_update_version = state.last_auto_attempted_shell_update_version,
      .last_auto_attempted_payload_version = state.last_auto_attempted_payload_version,
  };
}

// The record is taken by value so that its strings can be moved into the JSON rather than copied.
OrderedJson startup_recovery_info_response(StartupRecoveryInfo info) {
  // Empties the optional it is given, which is harmless because info is this function's own copy.
  auto text_or_null = [](std::optional<std::string>& v) {
    return v ? OrderedJson(std::move(*v)) : OrderedJson(nullptr);
  };
  OrderedJson out = OrderedJson::object();
  out["current_shell_version"] = std::move(info.current_shell_version);
  out["pending_shell_update_version"] = text_or_null(info.pending_shell_update_version);
  out["last_auto_attempted_shell_update_version"] = text_or_null(info.last_auto_attempted_shell_update_version);
  out["last_auto_attempted_payload_version"] = text_or_null(info.last_auto_attempted_payload_version);
  return out;
}

}  // namespace marrowby::config
