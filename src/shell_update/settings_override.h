#pragma once
// The environment's override of the self-update trust settings, for tests
// and staging servers: MARROWBY_SHELL_UPDATE_ENDPOINT replaces the endpoint
// template and MARROWBY_SHELL_UPDATE_PUBLIC_KEY the public key, each when it
// is set and not blank (white space around a value is dropped). Whoever sets
// the shell's environment then chooses which signed shells it installs, so
// such a start says so on standard error, once.
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "shell_update/settings.h"

namespace marrowby::shell_update {

inline constexpr std::string_view kEndpointEnv = "MARROWBY_SHELL_UPDATE_ENDPOINT";
inline constexpr std::string_view kPublicKeyEnv = "MARROWBY_SHELL_UPDATE_PUBLIC_KEY";

// `settings` with what the environment overrides.
Settings apply_environment_override(Settings settings, const platform::Env& env);

// Nothing when the environment overrides neither; else "[updater] Using
// <NAME>=<value>[, <NAME>=<value>] from the environment instead of the build
// settings", the endpoint first, each value as a JSON string (so that blanks
// and control characters show).
std::optional<std::string> override_notice(const platform::Env& env);

// Writes override_notice to standard error, followed by a line break, the
// first time this process meets that exact text; later calls with the same
// settings write nothing. Any thread.
void announce_override(const platform::Env& env);

}  // namespace marrowby::shell_update
