#pragma once
// Removal of payload folders that are no longer needed.
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/app_config.h"
#include "platform/env.h"
#include "support/result.h"

namespace marrowby::payload_updater {

// Keeps the active payload folder (named exactly like the active pointer's
// version) and the `keep` most recently written other payload folders;
// removes every other payload folder with its content, and every folder whose
// name begins with ".staging-" whatever its age, except:
//  - a staging folder whose process (staging_folder_owner) still runs: it is
//    being filled. The process counts only when it started no later than the
//    folder was last written (give or take the two seconds the system's
//    start times may be off): a process that took over the id afterwards,
//    after a reboot say, is some other program;
//  - a payload folder that a running service works in (the processes named
//    by the pid files in <home>/run, whose working folder lies in it): the
//    services were started from it and still use its files.
// Only folders named as payload ids (runtime_layout::is_payload_id) or
// staging folders are judged: files, symbolic links and folders of any other
// name are never touched, and nothing is removed when the runtime or
// payloads folder is itself a link. Folders with the same time keep the
// listing's order. A missing payloads folder is success; a listing that
// cannot be started is the system's error text alone; a folder that cannot be
// removed is left (it is judged again next time). Takes no lock; reaches the
// disk and the process table only through `env`.
Status prune_payload_versions(platform::Env& env, const config::AppConfig& config, std::uint64_t keep);

// The id of the process that named a staging folder: in
// ".staging-{version}-{pid}-{nanoseconds}-{counter}" (the updater's) and
// ".staging-{fingerprint}-{pid}" (the bundled payload's), the fields being
// counted from the end since a version may hold '-' and digits; nothing for
// a name of neither form.
std::optional<std::uint32_t> staging_folder_owner(std::string_view name);

}  // namespace marrowby::payload_updater
