#pragma once
// The runtime preparation that runs at every service start, before any port
// is chosen or process spawned.
#include <filesystem>

#include "config/app_config.h"
#include "framework/app.h"
#include "support/result.h"

namespace marrowby::bootstrap {

// In this order; the first failure ends it with its text and what earlier
// steps did stays done:
//  1. creates db, artifacts, logs, runtime and runtime/payloads under
//     reelhall_home ("Failed to create {label}: {}", label "db", "artifacts",
//     "logs", "runtime" or "runtime-payloads");
//  2. removes the legacy folder artifacts/_cleared ("Failed to remove legacy
//     cleared artifacts directory {path}: {}"), only when artifacts is a
//     real folder and not a link to one;
//  3. installs payload.tar.gz from the resources when it is there
//     (install_bundled_payload; its text unchanged);
//  4. ties the active payload's venv/pyvenv.cfg to its python-home
//     (rewrite_pyvenv_home) when both exist;
//  5. with a bootable runtime, writes runtime/ready ("1") when missing
//     ("Failed to write ready marker: {}"), sets first_run_complete in
//     `config` and in desktop-config.json (the save's text on failure);
//     without one: "No runtime payload is available. Bundle a payload.tar.gz
//     or configure the runtime updater."
// Emits no events of its own and writes nothing to the console.
Status ensure_runtime_ready(config::AppConfig& config, const framework::AppHandle& app);

// When `payload_dir`/venv/pyvenv.cfg and `payload_dir`/python-home both
// exist: every line of pyvenv.cfg that begins with "home = " becomes
// "home = <payload_dir>/python-home"; the file is written again (lines joined
// by "\n", a final "\n") only when such a line changed. Lines are split at
// "\n", one "\r" before it dropped. Errors: "Failed to read {path}: {}"
// (invalid UTF-8 included), "Failed to rewrite {path}: {}".
Status rewrite_pyvenv_home(const std::filesystem::path& payload_dir);

}  // namespace marrowby::bootstrap
