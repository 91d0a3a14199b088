// The library statistics' reading of the back end's database: the counts and
// the mapping of analysis-job rows, fed every value a row can hold (each
// storage class, timestamp texts, negative numbers, invalid UTF-8). The
// mapping is reached the way the shell reaches it: the input becomes a small
// database file in a scratch home, read by collect_library_stats.
//
// Input: a flags byte (which tables exist, whether the job columns have text
// affinity, whether a job column is missing), a byte of jam rows, then rows of
// five values (id, status, started_at, finished_at, error_message), each a
// kind byte and its bytes: 0 null, 1 an 8-byte integer, 2 an 8-byte real,
// 3 text and 4 a blob, both a length byte and that many bytes.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/library_stats.h"
#include "fuzz_support.h"
#include "platform/env.h"
#include "support/json.h"
#include "support/text.h"

using namespace marrowby;
using namespace marrowby::diagnostics;

namespace {

constexpr std::size_t kMaxRows = 24;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct Db {
  sqlite3* handle = nullptr;
  ~Db() { sqlite3_close_v2(handle); }
};

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string what = "the fuzz database takes: " + sql + ": " + (error ? error : "");
    sqlite3_free(error);
    fuzz::require(false, what);
  }
}

void bind_value(sqlite3_stmt* insert, int column, Input& in) {
  switch (in.byte() % 5) {
    case 0: sqlite3_bind_null(insert, column); break;
    case 1: {
      std::int64_t v = 0;
      const std::string raw = in.bytes(sizeof v);
      std::memcpy(&v, raw.data(), raw.size());
      sqlite3_bind_int64(insert, column, v);
      break;
    }
    case 2: {
      double v = 0;
      const std::string raw = in.bytes(sizeof v);
      std::memcpy(&v, raw.data(), raw.size());
      sqlite3_bind_double(insert, column, v);
      break;
    }
    case 3: {
      const std::string text = in.bytes(in.byte());
      sqlite3_bind_text(insert, column, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      break;
    }
    default: {
      const std::string blob = in.bytes(in.byte());
      sqlite3_bind_blob(insert, column, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      break;
    }
  }
}

// What a stored value maps to: the text when it is stored as valid UTF-8.
std::optional<std::string> stored_text(sqlite3_stmt* row, int column) {
  if (sqlite3_column_type(row, column) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  std::string text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Whole seconds from start to finish, truncated toward zero, none when
// negative; in 128 bits so that no pair of timestamps overflows.
std::optional<std::uint64_t> expected_duration(const std::optional<std::string>& started,
                                               const std::optional<std::string>& finished) {
  if (!started || !finished) return std::nullopt;
  const auto start = parse_db_timestamp(*started);
  const auto finish = parse_db_timestamp(*finished);
  if (!start || !finish) return std::nullopt;
  const __int128 nanos = (static_cast<__int128>(finish->seconds) - start->seconds) * 1000000000 +
                         (finish->nanoseconds - start->nanoseconds);
  const __int128 seconds = nanos / 1000000000;
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

// The summaries every finished stored row should map to, read back from the
// database so that the columns' affinity has had its say.
std::vector<AnalysisJobSummary> expected_jobs(sqlite3* db) {
  std::vector<AnalysisJobSummary> out;
  sqlite3_stmt* rows = nullptr;
  fuzz::require(sqlite3_prepare_v2(db,
                                   "SELECT id, status, started_at, finished_at, error_message FROM analysis_jobs "
                                   "WHERE finished_at IS NOT NULL",
                                   -1, &rows, nullptr) == SQLITE_OK,
                "the stored rows can be read back");
  while (sqlite3_step(rows) == SQLITE_ROW) {
    AnalysisJobSummary job;
    job.id = stored_text(rows, 0).value_or("");
    job.status = stored_text(rows, 1).value_or("");
    job.started_at = stored_text(rows, 2);
    job.finished_at = stored_text(rows, 3);
    job.error_message = stored_text(rows, 4);
    job.duration_seconds = expected_duration(job.started_at, job.finished_at);
    out.push_back(std::move(job));
  }
  sqlite3_finalize(rows);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::PosixEnv env;
  static const std::filesystem::path home = [] {
    const std::filesystem::path h = fuzz::scratch_folder(env) / "home";
    fuzz::require(env.create_folders(h / "db").has_value(), "the scratch home can be made");
    return h;
  }();
  const std::string path = library_database_path(home).string();

  Input in(data, size);
  const std::uint8_t flags = in.byte();
  const bool has_jams = flags & 0x01, has_tracks = flags & 0x02, has_segments = flags & 0x04;
  const bool text_affinity = flags & 0x08, missing_column = flags & 0x10, no_jobs_table = flags & 0x20;
  const int jam_rows = in.byte() % 8;

  std::vector<AnalysisJobSummary> expected;
  {
    Db db;
    fuzz::require(sqlite3_open(path.c_str(), &db.handle) == SQLITE_OK, "the fuzz database opens");
    exec(db.handle,
         "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; BEGIN;"
         "DROP TABLE IF EXISTS jams; DROP TABLE IF EXISTS tracks; DROP TABLE IF EXISTS segments;"
         "DROP TABLE IF EXISTS analysis_jobs;");
    if (has_jams) {
      exec(db.handle, "CREATE TABLE jams(id INTEGER PRIMARY KEY)");
      for (int i = 0; i < jam_rows; ++i) exec(db.handle, "INSERT INTO jams DEFAULT VALUES");
    }
    if (has_tracks) exec(db.handle, "CREATE TABLE tracks(id)");
    if (has_segments) exec(db.handle, "CREATE TABLE segments(id); INSERT INTO segments VALUES (-1), (NULL)");
    if (!no_jobs_table) {
      const char* type = text_affinity ? " TEXT" : "";
      std::string columns = std::string("id") + type + ", status" + type + ", started_at" + type + ", finished_at" +
                            type + (missing_column ? "" : std::string(", error_message") + type);
      exec(db.handle, "CREATE TABLE analysis_jobs(" + columns + ")");
      const char* insert_sql =
          missing_column
              ? "INSERT INTO analysis_jobs(id, status, started_at, finished_at) VALUES (?1, ?2, ?3, ?4)"
              : "INSERT INTO analysis_jobs(id, status, started_at, finished_at, error_message) VALUES (?1, ?2, ?3, ?4, "
                "?5)";
      sqlite3_stmt* insert = nullptr;
      fuzz::require(sqlite3_prepare_v2(db.handle, insert_sql, -1, &insert, nullptr) == SQLITE_OK,
                    "the row insert is prepared");
      for (std::size_t row = 0; row < kMaxRows && !in.empty(); ++row) {
        const int columns_bound = missing_column ? 4 : 5;
        for (int column = 1; column <= 5; ++column) {
          if (column <= columns_bound) {
            bind_value(insert, column, in);
          } else {
            (void)in.byte();
          }
        }
        fuzz::require(sqlite3_step(insert) == SQLITE_DONE, "a row is stored");
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);
      }
      sqlite3_finalize(insert);
      if (!missing_column) expected = expected_jobs(db.handle);
    }
    exec(db.handle, "COMMIT");
  }

  const LibraryStats stats = collect_library_stats(env, home);
  fuzz::require(stats.jam_count == (has_jams ? jam_rows : 0), "the jam count is the number of jam rows");
  fuzz::require(stats.track_count == 0, "an empty table counts 0");
  fuzz::require(stats.segment_count == (has_segments ? 2 : 0), "every segment row counts");
  fuzz::require(stats.recent_analysis_jobs.size() == std::min<std::size_t>(expected.size(), 10),
                "the ten last finished jobs are listed");
  // Each listed job is one of the finished rows, mapped as the contract says.
  for (const auto& job : stats.recent_analysis_jobs) {
    auto it = std::find(expected.begin(), expected.end(), job);
    fuzz::require(it != expected.end(), "a listed job maps a stored row");
    expected.erase(it);
  }
  // The section must be writable as JSON: every text in it is valid UTF-8.
  (void)dump_compact(library_stats_to_ordered_json(stats));
  return 0;
}
