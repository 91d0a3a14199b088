/*
 * Turns the door's environment variables into the updater's settings. utf8_var treats a value that
 * is not valid UTF-8 as unset, resolve_manifest_url picks the manifest address from the full-URL
 * variable or the base, runtime_update_config adds the key and version count to that address, and
 * has_bootable_local_runtime probes the installed runtime folders.
 */
#include "payload_updater/update_config.h"

#include <charconv>
#include <filesystem>
#include <optional>

#include "runtime_layout/runtime_layout.h"
#include "runtime_layout/runtime_locations.h"
#include "support/text.h"

#ifndef MARROWBY_DEFAULT_MANIFEST_BASE_URL
#define MARROWBY_DEFAULT_MANIFEST_BASE_URL ""
#endif
#ifndef MARROWBY_DEFAULT_MANIFEST_PUBLIC_KEY
#define MARROWBY_DEFAULT_MANIFEST_PUBLIC_KEY ""
#endif

namespace marrowby::payload_updater {
namespace {

std::optional<std::string> utf8_var(const platform::Env& env, std::string_view name) {
  auto value = env.var(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::uint64_t parse_keep_versions(const std::optional<std::string>& value) {
  if (!value) return 1;
  std::string_view text = *value;
  // Parsing examples: "+3" gives 3, while "0", "", "+", "++3", "3x", "-1" or a number too big for
  // 64 bits gives 1.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 1;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return 1;
  return n;
}

}  // namespace

std::string_view default_manifest_base_url() { return MARROWBY_DEFAULT_MANIFEST_BASE_URL; }
std::string_view default_manifest_public_key() { return MARROWBY_DEFAULT_MANIFEST_PUBLIC_KEY; }

std::optional<ManifestLocation> resolve_manifest_url(const platform::Env& env) {
  if (auto url = utf8_var(env, kManifestUrlEnv)) {
    std::string trimmed = trim_unicode(*url);
    if (!trimmed.empty()) return ManifestLocation{trimmed, std::string(kManifestUrlEnv), std::nullopt};
  }
  // A set base variable wins even when blank, so a blank value turns the updater off.
  std::string base = utf8_var(env, kManifestBaseUrlEnv).value_or(std::string(default_manifest_base_url()));
  base = trim_unicode(base);
  std::string stripped = base;
  while (!stripped.empty() && stripped.back() == '/') stripped.pop_back();
  if (stripped.empty()) return std::nullopt;
  return ManifestLocation{stripped + "/" + std::string(kManifestPlatformPath), std::string(kManifestBaseUrlEnv), base};
}

std::optional<RuntimeUpdateConfig> runtime_update_config(const platform::Env& env) {
  auto location = resolve_manifest_url(env);
  if (!location) return std::nullopt;
  RuntimeUpdateConfig out;
  out.manifest_url = location->manifest_url;
  out.public_key = utf8_var(env, kPublicKeyEnv).value_or(std::string(default_manifest_public_key()));
  out.keep_versions = parse_keep_versions(utf8_var(env, kKeepVersionsEnv));
  return out;
}

bool has_bootable_local_runtime(platform::Env& env, const config::AppConfig& config) {
  std::filesystem::path active = runtime_layout::active_payload_dir(env, config);
  if (runtime_layout::is_bootable_runtime(env, active)) return true;
  std::filesystem::path runtime = runtime_layout::runtime_dir(config);
  // When the active folder is the runtime folder itself, it has just been probed, so it is not
  // checked twice.
  if (active == runtime) return false;
  return runtime_layout::is_bootable_runtime(env, runtime);
}

}  // namespace marrowby::payload_updater
