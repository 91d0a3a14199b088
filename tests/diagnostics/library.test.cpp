#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/library_stats.h"
#include "platform/ports_loopback.h"
#include "platform/process.h"
#include "support/json.h"
#include "testkit/fake_env.h"
#include "testkit/files.h"

namespace marrowby::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A database of the test's own, written through SQLite's C API.
class Db {
 public:
  // Opening creates the file when it does not exist; the handle stays open until the Db is
  // destroyed.
  explicit Db(const fs::path& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~Db() { sqlite3_close(db_); }
  // A failed statement reports the SQL and SQLite's message; sqlite3_free does nothing when no
  // message was set.
  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  // Inserts a job row whose five columns are given as SQL literals.
  void job(const std::string& id, const std::string& status, const std::string& started, const std::string& finished,
           const std::string& error = "NULL") {
    exec("INSERT INTO analysis_jobs (id, status, started_at, finished_at, error_message) VALUES (" + id + ", " +
         status + ", " + started + ", " + finished + ", " + error + ")");
  }

 private:
  sqlite3* db_ = nullptr;
};

class LibraryStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowby-library-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path db_path() const { return home_ / "db" / "reel_hall.sqlite3"; }

  // The back end's tables, with `jams` jams, `tracks` tracks and `segments`
  // segments.
  void make_library(int jams, int tracks, int segments, bool with_jobs = true) {
    fs::create_directories(home_ / "db");
    Db db(db_path());
    db.exec("CREATE TABLE jams (id TEXT PRIMARY KEY, title TEXT)");
    db.exec("CREATE TABLE tracks (id INTEGER PRIMARY KEY, jam_id TEXT)");
    db.exec("CREATE TABLE segments (id INTEGER PRIMARY KEY, track_id INTEGER)");
    if (with_jobs) {
      // No declared types, so values keep the storage class they are given.
      db.exec("CREATE TABLE analysis_jobs (id, status, started_at, finished_at, error_message)");
    }
    // The inserts run in one transaction, so a few hundred rows cost one commit.
    db.exec("BEGIN");
    for (int i = 0; i < jams; ++i) db.exec("INSERT INTO jams VALUES ('j" + std::to_string(i) + "', 'x')");
    for (int i = 0; i < tracks; ++i) db.exec("INSERT INTO tracks (jam_id) VALUES ('j0')");
    for (int i = 0; i < segments; ++i) db.exec("INSERT INTO segments (track_id) VALUES (1)");
    db.exec("COMMIT");
  }

  fs::path home_;
  platform::PosixEnv env_;
};

// Without a db folder the result is all zeros, and the read creates no folder.
TEST_F(LibraryStatsTest, NoDbFolderGivesZerosAndCreatesNothing) {
  const LibraryStats stats = collect_library_stats(env_, home_);
  EXPECT_EQ(stats, LibraryStats{});
  EXPECT_FALSE(fs::exists(home_ / "db"));
}

// With the folder present, the read leaves an empty database file behind: it exists, but nothing
// was written to it.
TEST_F(LibraryStatsTest, AnEmptyDbFolderGetsAnEmptyDatabaseFile) {
  fs::create_directories(home_ / "db");
  EXPECT_EQ(collect_library_stats(env_, home_), LibraryStats{});
  ASSERT_TRUE(fs::exists(db_path()));
  EXPECT_EQ(fs::file_size(db_path()), 0u);
}

// Text long enough to fill a header is still rejected as a database, giving zeros rather than an
// error.
TEST_F(LibraryStatsTest, AFileThatIsNoDatabaseGivesZeros) {
  fs::create_directories(home_ / "db");
  {
    std::FILE* f = std::fopen(db_path().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not an SQLite database, just some text that is long enough to have a header", f);
    std::fclose(f);
  }
  EXPECT_EQ(collect_library_stats(env_, home_), LibraryStats{});
}

// Without analysis_jobs the counts still come through and the job list stays empty.
TEST_F(LibraryStatsTest, CountsWithoutAJobTable) {
  make_library(2, 5, 7, /*with_jobs=*/false);
  const LibraryStats stats = collect_library_stats(env_, home_);
  EXPECT_EQ(stats.jam_count, 2);
  EXPECT_EQ(stats.track_count, 5);
  EXPECT_EQ(stats.segment_count, 7);
  EXPECT_TRUE(stats.recent_analysis_jobs.empty());
}

// Only tracks exists: it counts 3, and each missing table counts 0 without stopping the others.
TEST_F(LibraryStatsTest, AMissingTableCountsZeroAndTheOthersStillCount) {
  fs::create_directories(home_ / "db");
  {
    Db db(db_path());
    db.exec("CREATE TABLE tracks (id INTEGER)");
    db.exec("INSERT INTO tracks VALUES (1), (2), (3)");
  }
  const LibraryStats stats = collect_library_stats(env_, home_);
  EXPECT_EQ(stats.jam_count, 0);
  EXPECT_EQ(stats.track_count, 3);
  EXPECT_EQ(stats.segment_count, 0);
}

// Twelve finished jobs, one per day, and three running jobs with no finish time.
TEST_F(LibraryStatsTest, TheTenLatestFinishedJobsLatestFirst) {
  make_library(1, 1, 1);
  {
    Db db(db_path());
    for (int i = 1; i <= 12; ++i) {
      char finished[32];
      std::snprintf(finished, sizeof finished, "'2024-05-%02d 10:00:00'", i);
      db.job("'job-" + std::to_string(i) + "'", "'done'", "'2024-05-01 09:00:00'", finished);
    }
    // The running jobs started later, but with a NULL finish they never enter the list.
    for (int i = 0; i < 3; ++i)
      db.job("'running-" + std::to_string(i) + "'", "'running'", "'2024-06-01 00:00:00'", "NULL");
  }
  const LibraryStats stats = collect_library_stats(env_, home_);
  ASSERT_EQ(stats.recent_analysis_jobs.size(), 10u);
  // Latest finish first, so the ten ids run from job-12 down to job-3.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(stats.recent_analysis_jobs[i].id, "job-" + std::to_string(12 - i));
}

// Each case has its five stored literals and the summary expected back.
TEST_F(LibraryStatsTest, JobRowsAreMappedByStorageClassAndTimestamps) {
  make_library(0, 0, 0);
  struct Case {
    // SQL literals of the five columns.
    std::string id, status, started, finished, error;
    AnalysisJobSummary expected;
  };
  const std::vector<Case> cases = {
      {"'a'",
       "'done'",
       "'2024-05-01T10:00:00'",
       "'2024-05-01 10:01:30.500'",
       "NULL",
       {"a", "done", "2024-05-01T10:00:00", "2024-05-01 10:01:30.500", 90, std::nullopt}},
      // Finished half a second before it started: truncated toward zero.
      {"'b'",
       "'done'",
       "'2024-05-02 10:00:00.500'",
       "'2024-05-02 10:00:00'",
       "NULL",
       {"b", "done", "2024-05-02 10:00:00.500", "2024-05-02 10:00:00", 0, std::nullopt}},
      // Two seconds before: negative, so no duration.
      {"'c'",
       "'done'",
       "'2024-05-03 10:00:02'",
       "'2024-05-03 10:00:00'",
       "NULL",
       {"c", "done", "2024-05-03 10:00:02", "2024-05-03 10:00:00", std::nullopt, std::nullopt}},
      // A time-zone designator makes the parse fail; the texts stay as stored.
      {"'d'",
       "'failed'",
       "'2024-05-04 10:00:00'",
       "'2024-05-04 10:00:05Z'",
       "'boom'",
       {"d", "failed", "2024-05-04 10:00:00", "2024-05-04 10:00:05Z", std::nullopt, "boom"}},
      {"'e'",
       "'done'",
       "NULL",
       "'2024-05-05 10:00:00'",
       "NULL",
       {"e", "done", std::nullopt, "2024-05-05 10:00:00", std::nullopt, std::nullopt}},
      // Values of other storage classes are no text.
      {"42",
       "7",
       "1714557600",
       "'2024-05-06 10:00:00'",
       "x'00ff'",
       {"", "", std::nullopt, "2024-05-06 10:00:00", std::nullopt, std::nullopt}},
      {"'f'",
       "1.5",
       "'2024-05-07 10:00:00'",
       "'2024-05-07 11:00:00'",
       "3.25",
       {"f", "", "2024-05-07 10:00:00", "2024-05-07 11:00:00", 3600, std::nullopt}},
      // Text that is not valid UTF-8 is no text either.
      {"CAST(x'ff6964' AS TEXT)",
       "'done'",
       "'2024-05-08 10:00:00'",
       "'2024-05-08 10:00:01'",
       "CAST(x'c3' AS TEXT)",
       {"", "done", "2024-05-08 10:00:00", "2024-05-08 10:00:01", 1, std::nullopt}},
      // Started two thousand years before: a span that no 64-bit count of
      // nanoseconds holds.
      {"'g'",
       "'done'",
       "'0001-01-01 00:00:00.5'",
       "'2024-05-09 10:00:00'",
       "NULL",
       {"g", "done", "0001-01-01 00:00:00.5", "2024-05-09 10:00:00", 63850845599, std::nullopt}},
  };
  {
    Db db(db_path());
    for (const auto& c : cases) db.job(c.id, c.status, c.started, c.finished, c.error);
  }
  const LibraryStats stats = collect_library_stats(env_, home_);
  ASSERT_EQ(stats.recent_analysis_jobs.size(), cases.size());
  // Latest finish first: the cases are in ascending finish order.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Cases are listed in ascending finish order, so they are read back from the end.
    const auto& c = cases[cases.size() - 1 - i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(stats.recent_analysis_jobs[i], c.expected);
  }
}

// A database another process keeps locked: the whole read waits once, for
// the budget, not once per statement (four statements would make it four
// budgets). The waits run on the door's clock, which the test moves.
TEST_F(LibraryStatsTest, ALockedDatabaseCostsOneBudgetForTheWholeRead) {
  make_library(3, 4, 5);
  // A second connection holds an exclusive transaction, so every reader meets a busy database.
  Db holder(db_path());
  holder.exec("BEGIN EXCLUSIVE");
  holder.exec("INSERT INTO jams VALUES ('held', 'x')");
  // The FakeEnv clock only moves when the test advances it, so the reader's waits cost no real
  // time.
  testkit::FakeEnv clock;
  std::atomic<bool> done{false};
  LibraryStats stats;
  // Reads with a 5000 ms budget on the fake clock, on its own thread, and sets done when it
  // returns.
  std::thread reader([&] {
    stats = collect_library_stats(clock, home_, 5000ms);
    done = true;
  });
  // Moves the clock each time the reader waits, until it is done.
  auto waited = 0ms;
  // Each time the reader sleeps, the clock moves one pause. If each of the four statements had its
  // own budget, waited would reach about four budgets.
  while (!done) {
    if (clock.sleepers() == 0) {
      std::this_thread::yield();
      continue;
    }
    clock.advance(kLibraryBusyPause);
    waited += kLibraryBusyPause;
  }
  reader.join();
  EXPECT_EQ(stats, LibraryStats{});
  // One budget plus at most one extra pause for the wait in progress when it ran out.
  EXPECT_LE(waited, 5000ms + kLibraryBusyPause);
  // Committing releases the lock before the Db closes.
  holder.exec("COMMIT");
}

// The same lock, waited out on the real clock with a 50 ms budget.
TEST_F(LibraryStatsTest, ALockedDatabaseGivesZerosOnceTheWaitEnds) {
  make_library(3, 4, 5);
  Db holder(db_path());
  holder.exec("BEGIN EXCLUSIVE");
  holder.exec("INSERT INTO jams VALUES ('held', 'x')");
  // While locked, the read gives up and answers zeros.
  EXPECT_EQ(collect_library_stats(env_, home_, 50ms), LibraryStats{});
  holder.exec("COMMIT");
  const LibraryStats stats = collect_library_stats(env_, home_, 50ms);
  // After the commit, the held insert is visible: 3 jams made earlier plus 'held' gives 4.
  EXPECT_EQ(stats.jam_count, 4);
  EXPECT_EQ(stats.track_count, 4);
  EXPECT_EQ(stats.segment_count, 5);
}

// A DbTimestamp is whole seconds since the Unix epoch plus nanoseconds.
TEST(DbTimestamp, ParsesTheTwoPatternsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<DbTimestamp> expected;
  };
  // Second case: one day plus one second is 86401 s. The fraction takes up to nine digits (".5" is
  // 500000000 ns); times before the epoch go negative. Invalid days, hour 24, zones, a bare
  // trailing dot or a date alone all fail.
  const std::vector<Case> cases = {
      {"1970-01-01 00:00:00", DbTimestamp{0, 0}},
      {"1970-01-02T00:00:01", DbTimestamp{86401, 0}},
      {"2024-05-01 10:01:30.5", DbTimestamp{1714557690, 500000000}},
      {"2024-05-01 10:01:30.123456789", DbTimestamp{1714557690, 123456789}},
      {"1969-12-31 23:59:59", DbTimestamp{-1, 0}},
      {"2024-02-29 00:00:00", DbTimestamp{1709164800, 0}},
      {"2023-02-29 00:00:00", std::nullopt},
      {"2024-05-01 24:00:00", std::nullopt},
      {"2024-05-01 10:00:00Z", std::nullopt},
      {"2024-05-01 10:00:00+02:00", std::nullopt},
      {"2024-05-01 10:00:00.", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_db_timestamp(c.text), c.expected) << c.text;
}

// Keys come in declaration order, not sorted, and every nullopt field is written as null.
TEST(LibraryStatsJson, KeysInOrderWithNulls) {
  LibraryStats stats;
  stats.jam_count = 1;
  stats.track_count = 2;
  stats.segment_count = 3;
  stats.recent_analysis_jobs.push_back({"a", "done", std::nullopt, "t", std::nullopt, std::nullopt});
  EXPECT_EQ(dump_compact(library_stats_to_ordered_json(stats)),
            "{\"jam_count\":1,\"track_count\":2,\"segment_count\":3,\"recent_analysis_jobs\":[{\"id\":\"a\","
            "\"status\":\"done\",\"started_at\":null,\"finished_at\":\"t\",\"duration_seconds\":null,"
            "\"error_message\":null}]}");
}

// The stand-in analysis service creates and fills the library when it starts,
// so a running stand-in shows real counts and jobs.
class LibraryFromStandIn : public LibraryStatsTest {};

TEST_F(LibraryFromStandIn, TheStandInsLibraryIsRead) {
  const fs::path workspace = fs::path(MARROWBY_TEST_PAYLOAD_ROOT) / "workspace";
  auto environment = platform::current_environment();
  // A relative PYTHONPATH resolves from the workspace, and REELHALL_HOME points the service at
  // this test's folder.
  platform::set_environment_variable(environment, "PYTHONPATH", "apps/analysis-service/src");
  platform::set_environment_variable(environment, "REELHALL_HOME", home_.string());
  const auto port = platform::find_free_port();
  ASSERT_TRUE(port.has_value());
  const fs::path log = home_ / "analysis.log";
  // Run in place: no byte code written into the source tree.
  platform::set_environment_variable(environment, "PYTHONDONTWRITEBYTECODE", "1");
  platform::SpawnRequest request{"python3",
                                 {"-m", "reel_hall_analysis.api.local_server", "--port", std::to_string(*port)},
                                 workspace,
                                 environment,
                                 log};
  auto child = platform::ChildProcess::spawn(request);
  ASSERT_TRUE(child.has_value()) << child.error();
  // The library is ready before the service listens.
  while (true) {
    auto text = testkit::read_file(log);
    if (text && text->find("listening on") != std::string::npos) break;
    auto exited = child->try_wait();
    ASSERT_TRUE(exited && !exited->exited) << (text ? *text : std::string());
    std::this_thread::yield();
  }
  const LibraryStats stats = collect_library_stats(env_, home_);
  (void)child->terminate();
  EXPECT_EQ(stats.jam_count, 3);
  EXPECT_EQ(stats.track_count, 7);
  EXPECT_EQ(stats.segment_count, 21);
  ASSERT_EQ(stats.recent_analysis_jobs.size(), 4u);
  // The newest job ran from .250 to .750 two minutes later, 120.5 s, truncated to 120.
  EXPECT_EQ(stats.recent_analysis_jobs[0], (AnalysisJobSummary{"job-4", "completed", "2024-05-04 08:15:00.250",
                                                               "2024-05-04 08:17:00.750", 120, std::nullopt}));
  EXPECT_EQ(stats.recent_analysis_jobs[1].error_message, "Decoder could not open the file");
  // The oldest of the four jobs lasted 90 whole seconds.
  EXPECT_EQ(stats.recent_analysis_jobs[3].duration_seconds, 90u);
}

}  // namespace
}  // namespace marrowby::diagnostics
