#pragma once
// The one console line that says which of the updater's trust settings came
// from the environment instead of the build: whoever sets the shell's
// environment chooses which signed payloads it installs, so such a start
// should not pass unnoticed.
#include <optional>
#include <string>

#include "platform/env.h"

namespace marrowby::payload_updater {

// Nothing when neither the manifest address nor the public key comes from
// the environment; else "[runtime-update] Using <NAME>=<value>[, <NAME>=<value>]
// from the environment instead of the build settings" naming, in this
// order, the address variable that decided the manifest address (its value
// as address_for_display shows it) and MARROWBY_RUNTIME_UPDATE_PUBLIC_KEY
// (its value as a JSON string, so that blanks and control characters show).
// A base address variable that disables the updater names no address.
std::optional<std::string> settings_from_environment_notice(const platform::Env& env);

// Writes settings_from_environment_notice to standard error, followed by a
// line break, the first time this process meets that exact text; later
// calls with the same settings write nothing. Any thread.
void announce_settings_from_environment(const platform::Env& env);

}  // namespace marrowby::payload_updater
