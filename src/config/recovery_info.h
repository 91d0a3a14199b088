#pragma once
// What the start-up page learns about shell updates and payload repairs: the
// running shell version beside copies of the three stored markers.
#include <optional>
#include <string>

#include "config/app_config.h"
#include "support/json.h"

namespace marrowby::config {

struct StartupRecoveryInfo {
  std::string current_shell_version;
  std::optional<std::string> pending_shell_update_version;
  std::optional<std::string> last_auto_attempted_shell_update_version;
  std::optional<std::string> last_auto_attempted_payload_version;

  bool operator==(const StartupRecoveryInfo&) const = default;
};

// The running version and the configuration's markers, copied unchanged.
StartupRecoveryInfo startup_recovery_info(const AppConfig& config);

// The command answer: one object with all four keys in declaration order,
// absent markers as null.
OrderedJson startup_recovery_info_response(StartupRecoveryInfo info);

}  // namespace marrowby::config
