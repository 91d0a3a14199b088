#pragma once
// The runtime preparation that runs at every service start, before any port
// is chosen or process spawned. It reaches the disk, the environment and the
// resource folder through the store's Env, saves through the store, and sends
// events only through ShellEvents.
#include <filesystem>

#include "bootstrap/bundled_payload.h"
#include "config/app_config.h"
#include "config/config_store.h"
#include "platform/env.h"
#include "shell_events/shell_events.h"
#include "support/result.h"

namespace marrowby::bootstrap {

// In this order; the first failure ends it with its text and what earlier
// steps did stays done:
//  0. refuses a runtime or runtime/payloads folder that is a symbolic link
//     (runtime_layout::refuse_linked_runtime_folders), before creating
//     anything;
//  1. creates db, artifacts, logs, runtime and runtime/payloads under
//     reelhall_home ("Failed to create {label}: {}", label "db", "artifacts",
//     "logs", "runtime" or "runtime-payloads");
//  2. removes the legacy folder artifacts/_cleared ("Failed to remove legacy
//     cleared artifacts directory {path}: {}"), only when artifacts is a
//     real folder and not a link to one;
//  3. installs payload.tar.gz from the resources when it is there
//     (install_bundled_payload; its text and kind unchanged);
//  4. ties the active payload's venv/pyvenv.cfg to its python-home
//     (rewrite_pyvenv_home) when both exist;
//  5. with a bootable runtime, writes runtime/ready ("1") when missing
//     ("Failed to write ready marker: {}"), sets first_run_complete in
//     `config` and, through `store`, in desktop-config.json (the save's text
//     on failure); without one: "No runtime payload is available. Bundle a
//     payload.tar.gz or configure the runtime updater."
// Only an archive entry that could not be unpacked fails with the kind
// kRuntimePrepare; every other failure is kServiceStart. Sends no events of
// its own (the installation's extraction steps only) and writes nothing to
// the console.
PrepareStatus ensure_runtime_ready(config::AppConfig& config, const config::ConfigStore& store,
                                   const shell_events::ShellEvents& events);

// When `payload_dir`/venv/pyvenv.cfg and `payload_dir`/python-home both
// exist: every line of pyvenv.cfg that begins with "home = " becomes
// "home = <payload_dir>/python-home"; the file is written again (lines joined
// by "\n", a final "\n") only when such a line changed. Lines are split at
// "\n", one "\r" before it dropped. Errors: "Failed to read {path}: {}"
// (invalid UTF-8 included), "Failed to rewrite {path}: {}".
//
// The file is written in place, so it is written only as the payload's own:
// a venv that is a symbolic link is refused before the file is read
// (runtime_layout::refuse_linked_folder's text, naming the venv); a
// pyvenv.cfg that is itself a link is never written through ("Failed to
// rewrite {path}: Too many levels of symbolic links (os error 40)"); one that
// has another name (a hard link), which the write would change too, is
// refused before it is written: "Failed to rewrite {path}: it has another
// name (a hard link), which would change with it. Remove the other name to
// continue."
Status rewrite_pyvenv_home(platform::Env& env, const std::filesystem::path& payload_dir);

}  // namespace marrowby::bootstrap
