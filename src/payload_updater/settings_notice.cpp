#include "payload_updater/settings_notice.h"

#include "payload_updater/address.h"
#include "payload_updater/update_config.h"
#include "support/io.h"
#include "support/json.h"
#include "support/text.h"

namespace marrowby::payload_updater {

std::optional<std::string> settings_from_environment_notice(const platform::Env& env) {
  std::string settings;
  auto location = resolve_manifest_url(env);
  // The compiled-in base also reports the base variable as its source; only
  // a variable that is really set counts as the environment's choice.
  if (location && env.var(location->source)) {
    settings = location->source + "=" + address_for_display(location->manifest_url);
  }
  if (auto key = env.var(kPublicKeyEnv); key && is_valid_utf8(*key)) {
    if (!settings.empty()) settings += ", ";
    settings += std::string(kPublicKeyEnv) + "=" + dump_compact(Json(*key));
  }
  if (settings.empty()) return std::nullopt;
  return "[runtime-update] Using " + settings + " from the environment instead of the build settings";
}

void announce_settings_from_environment(const platform::Env& env) {
  if (auto notice = settings_from_environment_notice(env)) print_once_to_stderr(*notice);
}

}  // namespace marrowby::payload_updater
