#pragma once
// The library section of the diagnostics snapshot: how many jams, tracks and
// segments the analysis back end's database holds and how its last ten
// finished analysis jobs went.
//
// The database <home>/db/reel_hall.sqlite3 belongs to the back end; it is
// opened read-write (created empty when the db folder exists but the file
// does not, as SQLite does), waits at most 5 seconds in all for the back
// end's locks (one budget for the whole read, not one per statement), and is
// closed before the call returns. Nothing fails the caller:
// a count that cannot be read is 0, a job list that cannot be read is empty
// or cut short. Stored texts are passed through unchanged.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "support/json.h"

namespace marrowby::diagnostics {

struct AnalysisJobSummary {
  std::string id;
  std::string status;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::uint64_t> duration_seconds;
  std::optional<std::string> error_message;

  bool operator==(const AnalysisJobSummary&) const = default;
};

struct LibraryStats {
  std::int64_t jam_count = 0;
  std::int64_t track_count = 0;
  std::int64_t segment_count = 0;
  std::vector<AnalysisJobSummary> recent_analysis_jobs;

  bool operator==(const LibraryStats&) const = default;
};

OrderedJson library_stats_to_ordered_json(const LibraryStats& stats);

// A date and time without time zone, in seconds from 1970-01-01 00:00:00 of
// the same (unnamed) zone, with the fraction kept.
struct DbTimestamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;  // 0 to 999,999,999

  bool operator==(const DbTimestamp&) const = default;
};

// "YYYY-MM-DD HH:MM:SS" with an optional "." and fraction; every capital T is
// read as a blank first. The whole text must match (a trailing "Z" or offset
// fails).
std::optional<DbTimestamp> parse_db_timestamp(std::string_view text);

// <home>/db/reel_hall.sqlite3
std::filesystem::path library_database_path(const std::filesystem::path& home);

// How long the whole read waits, in all, for locks the back end holds, and
// the pause between two looks at a held lock.
inline constexpr std::chrono::milliseconds kLibraryBusyTimeout{5000};
inline constexpr std::chrono::milliseconds kLibraryBusyPause{25};

// The database is read through SQLite, which opens the file itself (the one
// file access of the shell that does not go through the Env); the waits for
// its locks are measured and slept on the door's clock.
LibraryStats collect_library_stats(platform::Env& env, const std::filesystem::path& home,
                                   std::chrono::milliseconds busy_budget = kLibraryBusyTimeout);

}  // namespace marrowby::diagnostics
