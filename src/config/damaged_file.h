#pragma once
// Keeping a stored file that no longer reads as a record.
//
// desktop-config.json and kpi-stats.json read as their defaults when they
// cannot be parsed, and the next save would replace them for good. Before
// that save the caller keeps the old bytes beside the file, so that a user's
// settings damaged by an editor or a full disk can still be recovered.
#include <filesystem>
#include <string_view>

#include "platform/env.h"
#include "support/result.h"

namespace marrowby::config {

// Writes `bytes` (the content of `file` as last read) through `env` to a new
// sibling "<name>.corrupt-<unix seconds>" (the door's wall clock), or
// "<name>.corrupt-<unix seconds>-<n>" when that name is taken by anything,
// never through a link, and prints one line to the error stream naming the
// copy. Answers the copy's path, or the I/O error text when no copy could be
// written (a copy cut short by the failure is removed). The caller holds the
// file's lock, so no other writer of the shell picks the same name.
Result<std::filesystem::path> keep_damaged_copy(platform::Env& env, const std::filesystem::path& file,
                                                std::string_view bytes);

}  // namespace marrowby::config
