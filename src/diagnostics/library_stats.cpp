/*
 * Reads the library database for a diagnostics summary: three table row counts and up to ten
 * analysis jobs with the latest finish time. All statements share one connection, and its busy
 * handler draws on a single `BusyBudget`, so lock waits across the whole read end at one deadline.
 * Any failure yields zero counts or fewer jobs rather than an error. Each job's duration comes
 * from parsing its stored start and finish texts with `parse_db_timestamp`. The result is turned
 * into ordered JSON by `library_stats_to_ordered_json`.
 */
#include "diagnostics/library_stats.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "support/text.h"

namespace marrowby::diagnostics {

namespace fs = std::filesystem;

namespace {

// Read-write, create when missing, URI file names, no per-connection mutex.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// Fails the build if these flag constants ever combine to a different value than the one pinned
// here.
static_assert(kOpenFlags == 0x8046);

// Only finished jobs, newest first, at most ten; the order is SQLite's order of the stored
// `finished_at` values.
constexpr const char* kJobQuery =
    "SELECT id, status, started_at, finished_at, error_message FROM analysis_jobs WHERE finished_at IS NOT NULL "
    "ORDER BY finished_at DESC LIMIT 10";

// Waits for the back end's locks until one deadline for the whole read, on
// the door's clock: with a time-out per statement, a database another process
// holds locked would cost the four statements four waits.
struct BusyBudget {
  platform::Env* env = nullptr;
  // Fixed once per read in `collect_library_stats`; it is never extended.
  std::chrono::steady_clock::time_point deadline;
};

// SQLite's busy handler: another short wait while the budget lasts.
int wait_while_budget_lasts(void* data, int /*count*/) {
  auto* budget = static_cast<BusyBudget*>(data);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(budget->deadline - budget->env->monotonic_now());
  // Returning 0 stops SQLite from retrying, so the statement fails busy; returning 1 makes it try
  // again.
  if (left.count() <= 0) return 0;
  (void)budget->env->sleep_for(std::min(left, kLibraryBusyPause));
  return 1;
}

class Connection {
 public:
  Connection(const std::string& path, BusyBudget& budget) {
    if (sqlite3_open_v2(path.c_str(), &db_, kOpenFlags, nullptr) != SQLITE_OK) {
      // A failed open may still hand out a handle that must be closed.
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return;
    }
    // SQLite keeps this pointer, so the budget must outlive the connection; in
    // `collect_library_stats` the budget is declared first and therefore destroyed last.
    sqlite3_busy_handler(db_, wait_while_budget_lasts, &budget);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { sqlite3_close_v2(db_); }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // On a failed prepare `stmt_` ends null; finalizing null is a no-op in SQLite.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Every failure reads as 0, so a missing table counts as zero rows.
std::int64_t count_rows(sqlite3* db, const char* sql) {
  Statement statement(db, sql);
  if (!statement.get()) return 0;
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return 0;
  if (sqlite3_column_type(statement.get(), 0) != SQLITE_INTEGER) return 0;
  return sqlite3_column_int64(statement.get(), 0);
}

// The column as text when SQLite stores it as text and it is valid UTF-8.
std::optional<std::string> column_text(sqlite3_stmt* row, int column) {
  // A NULL or numeric column, like text that is not UTF-8, gives nothing.
  if (sqlite3_column_type(row, column) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  const int length = sqlite3_column_bytes(row, column);
  std::string text = bytes ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Reads 1 to `max_digits` decimal digits at `pos`.
std::optional<int> read_number(std::string_view text, std::size_t& pos, std::size_t max_digits) {
  std::size_t start = pos;
  long value = 0;
  while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  // With no digit read, `pos` is unchanged and the caller rejects the text.
  if (pos == start) return std::nullopt;
  return static_cast<int>(value);
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// `with_fraction`: a "." and one or more digits may follow the seconds.
std::optional<DbTimestamp> parse_with(std::string_view text, bool with_fraction) {
  // Accepts year-month-day, optional white space, then hour:minute:second, and in the fraction
  // pass a fraction; "01:02:03" adds 3723 seconds to the day's start.
  std::size_t pos = 0;
  const auto year = read_number(text, pos, 9);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  const auto month = read_number(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  const auto day = read_number(text, pos, 2);
  if (!day) return std::nullopt;
  // A blank in the pattern takes any run of white space.
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  const auto hour = read_number(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = read_number(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  const auto second = read_number(text, pos, 2);
  if (!second) return std::nullopt;
  std::int64_t nanoseconds = 0;
  if (with_fraction && pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // Each digit is worth a tenth of the one before: ".25" gives 2×100000000 + 5×10000000 =
    // 250000000 ns. From the tenth digit on, `scale` is 0, so further digits are accepted but add
    // nothing.
    std::int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanoseconds += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // Trailing text of any kind, a time zone suffix included, rejects the whole stamp.
  if (pos != text.size()) return std::nullopt;
  // A second of 60 passes here; month and day ranges are left to `date.ok()`.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Rejects month 0 or 13, day 0, and days past the month's end.
  if (!date.ok()) return std::nullopt;
  // Days from the Unix epoch, negative for earlier years.
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  DbTimestamp out;
  // A second of 60 makes 23:59:60 equal to the next day's 00:00:00.
  out.seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  out.nanoseconds = nanoseconds;
  return out;
}

AnalysisJobSummary map_analysis_job_row(sqlite3_stmt* row) {
  AnalysisJobSummary job;
  // `id` and `status` fall back to empty strings; the other three columns stay optional.
  job.id = column_text(row, 0).value_or(std::string());
  job.status = column_text(row, 1).value_or(std::string());
  job.started_at = column_text(row, 2);
  job.finished_at = column_text(row, 3);
  job.error_message = column_text(row, 4);
  if (job.started_at && job.finished_at) {
    const auto start = parse_db_timestamp(*job.started_at);
    const auto finish = parse_db_timestamp(*job.finished_at);
    if (start && finish) {
      // Whole seconds, truncated toward zero: half a second early is 0. The
      // span is not taken in nanoseconds, which overflow past 292 years.
      std::int64_t seconds = finish->seconds - start->seconds;
      const std::int64_t nanos = finish->nanoseconds - start->nanoseconds;
      // For example, a start at 10.8 s and a finish at 12.3 s give 2 s and −500000000 ns, so the
      // span becomes 1.
      if (seconds > 0 && nanos < 0) --seconds;
      if (seconds < 0 && nanos > 0) ++seconds;
      // A finish earlier than the start leaves the duration unset.
      if (seconds >= 0) job.duration_seconds = static_cast<std::uint64_t>(seconds);
    }
  }
  return job;
}

}  // namespace

// Every 'T' becomes a blank, so both "T" and " " separators parse. The plain form is tried first
// and the fraction form only if it fails.
std::optional<DbTimestamp> parse_db_timestamp(std::string_view text) {
  std::string copy(text);
  for (char& c : copy) {
    if (c == 'T') c = ' ';
  }
  if (auto plain = parse_with(copy, false)) return plain;
  return parse_with(copy, true);
}

fs::path library_database_path(const fs::path& home) { return home / "db" / "reel_hall.sqlite3"; }

LibraryStats collect_library_stats(platform::Env& env, const fs::path& home, std::chrono::milliseconds busy_budget) {
  LibraryStats stats;
  // A path that is not valid UTF-8 is never opened and gives all-zero stats.
  const std::string path = library_database_path(home).string();
  if (!is_valid_utf8(path)) return stats;
  // One deadline for the whole read, measured on the door's monotonic clock.
  BusyBudget budget{&env, env.monotonic_now() + busy_budget};
  Connection connection(path, budget);
  // With the create flag a missing file still opens; the count queries then find no tables and
  // read 0.
  if (!connection.get()) return stats;

  stats.jam_count = count_rows(connection.get(), "SELECT COUNT(*) FROM jams");
  stats.track_count = count_rows(connection.get(), "SELECT COUNT(*) FROM tracks");
  stats.segment_count = count_rows(connection.get(), "SELECT COUNT(*) FROM segments");

  Statement jobs(connection.get(), kJobQuery);
  // Counts already taken are kept when the job query cannot be prepared.
  if (!jobs.get()) return stats;
  // The loop ends on done, error, or busy past the deadline; rows already read stay in the list.
  while (sqlite3_step(jobs.get()) == SQLITE_ROW) {
    stats.recent_analysis_jobs.push_back(map_analysis_job_row(jobs.get()));
  }
  return stats;
}

// Keys come out in this fixed order, and unset optional fields become JSON null.
OrderedJson library_stats_to_ordered_json(const LibraryStats& stats) {
  OrderedJson jobs = OrderedJson::array();
  for (const auto& job : stats.recent_analysis_jobs) {
    OrderedJson entry = OrderedJson::object();
    entry["id"] = job.id;
    entry["status"] = job.status;
    entry["started_at"] = json_or_null(job.started_at);
    entry["finished_at"] = json_or_null(job.finished_at);
    entry["duration_seconds"] = json_or_null(job.duration_seconds);
    entry["error_message"] = json_or_null(job.error_message);
    jobs.push_back(std::move(entry));
  }
  OrderedJson out = OrderedJson::object();
  out["jam_count"] = stats.jam_count;
  out["track_count"] = stats.track_count;
  out["segment_count"] = stats.segment_count;
  out["recent_analysis_jobs"] = std::move(jobs);
  return out;
}

}  // namespace marrowby::diagnostics
