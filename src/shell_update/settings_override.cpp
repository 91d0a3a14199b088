/*
 * Lets two environment variables replace the endpoint template and public key in Settings, and
 * builds the single notice that reports such a replacement. The replacement and the notice both
 * read each variable through overriding, so a value counts for one exactly when it counts for the
 * other.
 */
#include "shell_update/settings_override.h"

#include "support/io.h"
#include "support/json.h"
#include "support/text.h"

namespace marrowby::shell_update {

namespace {

std::optional<std::string> overriding(const platform::Env& env, std::string_view name) {
  auto value = env.var(name);
  // A value that is not valid UTF-8 is treated as unset rather than refused.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  std::string trimmed = trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

Settings apply_environment_override(Settings settings, const platform::Env& env) {
  if (auto endpoint = overriding(env, kEndpointEnv)) settings.endpoint_template = std::move(*endpoint);
  if (auto key = overriding(env, kPublicKeyEnv)) settings.pubkey = std::move(*key);
  return settings;
}

std::optional<std::string> override_notice(const platform::Env& env) {
  std::string named;
  for (auto name : {kEndpointEnv, kPublicKeyEnv}) {
    auto value = overriding(env, name);
    if (!value) continue;
    if (!named.empty()) named += ", ";
    // dump_compact of a JSON string adds quotes and escapes, so a trailing newline shows as \n
    // rather than breaking the line.
    named += std::string(name) + "=" + dump_compact(Json(*value));
  }
  if (named.empty()) return std::nullopt;
  return "[updater] Using " + named + " from the environment instead of the build settings";
}

void announce_override(const platform::Env& env) {
  if (auto notice = override_notice(env)) print_once_to_stderr(*notice);
}

}  // namespace marrowby::shell_update
