#pragma once
// Where the runtime updater finds its signed payload manifest, and whether a
// bootable runtime is installed. Read from the door's environment variables
// at every call; nothing is cached.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "platform/env.h"

namespace marrowby::payload_updater {

inline constexpr std::string_view kManifestUrlEnv = "MARROWBY_RUNTIME_UPDATE_MANIFEST_URL";
inline constexpr std::string_view kManifestBaseUrlEnv = "MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL";
inline constexpr std::string_view kPublicKeyEnv = "MARROWBY_RUNTIME_UPDATE_PUBLIC_KEY";
inline constexpr std::string_view kKeepVersionsEnv = "MARROWBY_RUNTIME_UPDATE_KEEP_VERSIONS";

// The manifest's path below the base address for this platform.
inline constexpr std::string_view kManifestPlatformPath = "linux-x64/payload-manifest.json";

// The compiled-in base address and publisher key (set by the build).
std::string_view default_manifest_base_url();
std::string_view default_manifest_public_key();

struct ManifestLocation {
  std::string manifest_url;
  std::string source;  // the variable that decided the address
  std::optional<std::string> base_url;

  bool operator==(const ManifestLocation&) const = default;
};

struct RuntimeUpdateConfig {
  std::string manifest_url;
  std::string public_key;
  std::uint64_t keep_versions = 1;

  bool operator==(const RuntimeUpdateConfig&) const = default;
};

// MARROWBY_RUNTIME_UPDATE_MANIFEST_URL when it is valid UTF-8 and not blank
// (trimmed); else the base (MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL when it
// is set to valid UTF-8, even blank, else the compiled-in base), trimmed and
// without trailing '/', followed by "/" and kManifestPlatformPath. A base that
// is empty after that answers nothing: the updater is not configured.
std::optional<ManifestLocation> resolve_manifest_url(const platform::Env& env);

// Nothing when resolve_manifest_url answers nothing. The public key is the
// variable's value unchanged when set (valid UTF-8), else the compiled-in key;
// keep_versions is the variable read as "+"? digits fitting 64 bits, else (or
// when 0) 1.
std::optional<RuntimeUpdateConfig> runtime_update_config(const platform::Env& env);

// True when the active payload folder is a bootable runtime, or, when that
// folder is not the runtime folder itself, when the runtime folder is.
bool has_bootable_local_runtime(platform::Env& env, const config::AppConfig& config);

}  // namespace marrowby::payload_updater
