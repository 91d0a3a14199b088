#pragma once
// Keeping a stored file that no longer reads as a record.
//
// desktop-config.json, kpi-stats.json and support-report-queue.json read as
// their defaults (or lose what does not read) when they cannot be parsed, and
// the next save would replace them for good. Before that save the caller
// keeps the old bytes beside the file, so that a user's settings damaged by an
// editor or a full disk can still be recovered.
//
// The copies are bounded: a file whose save keeps failing is copied on every
// attempt, and a large one would fill the disk. So the same bytes are never
// kept twice, and a file gets at most kDamagedCopiesKept copies. Nothing here
// ever removes a copy: once the limit is reached the caller is refused, does
// not replace the file, and the user decides which copies to delete.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/env.h"
#include "support/result.h"

namespace marrowby::config {

// The most copies kept beside one file.
inline constexpr std::size_t kDamagedCopiesKept = 8;

// Keeps `bytes` (the content of `file` as last read) beside `file` as a copy
// "<name>.corrupt-<unix seconds>" (the door's wall clock), or
// "<name>.corrupt-<unix seconds>-<n>" when that name is taken by anything.
//
// - When a copy of `file` already holds exactly `bytes`, nothing is written
//   and that copy's path is the answer.
// - When kDamagedCopiesKept copies of `file` are there already (and none holds
//   `bytes`), nothing is written and the answer is the error
//   "{n} copies of it are kept already ({name}.corrupt-*): remove those no
//   longer needed".
// - Otherwise the new copy is written (never through a link) and one line is
//   printed to the error stream naming it; the answer is its path, or the I/O
//   error text when it could not be written (a copy cut short by the failure
//   is removed).
//
// A copy is a regular file (a link is not one, and is never read or written
// through) in the file's folder named as above. The caller holds the file's
// lock, so no other writer of the shell picks the same name.
Result<std::filesystem::path> keep_damaged_copy(platform::Env& env, const std::filesystem::path& file,
                                                std::string_view bytes);

}  // namespace marrowby::config
