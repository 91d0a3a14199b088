#pragma once
// The data root's own folders (run, logs, issue-reporting, db, ...).
//
// The shell writes, empties and deletes files only inside the data root. A
// folder of it replaced by a symbolic link leads somewhere the shell does not
// own (a user's documents, say), where emptying its logs, deleting its pid
// files or replacing its queue would touch someone else's files. Such a
// folder is refused before anything in it is read for clean-up, written or
// removed.
#include <filesystem>

#include "platform/env.h"
#include "support/result.h"

namespace marrowby::config {

// Passes when `folder` is not there or is not a symbolic link (looked at
// without following a final link; an error looking passes, and the caller's
// own file work then fails with its own text). A link fails with
//   "{folder} is a symbolic link: the shell writes only inside the data
//    root's own folders. Remove the link to continue."
Status refuse_linked_data_folder(platform::Env& env, const std::filesystem::path& folder);

}  // namespace marrowby::config
