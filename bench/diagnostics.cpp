// diagnostics: the diagnostics snapshot built on a realistic data root against
// the command-line tools doing the same reading.
//
//   diagnostics [--files N] [--tracks N] [--rounds N] [--work DIR]
//
// The data root holds N files (default 100,000) spread over jam folders,
// exports, logs and a runtime, and a back-end database of N tracks (default
// 50,000) with jams, segments and finished analysis jobs. Figures printed:
//  1. per build, caches warm, the shell's side and the tools' alternating
//     over the rounds (default 5): the whole snapshot
//     (build_diagnostics_snapshot, then its compact JSON) against `du -s` of
//     the data root plus `sqlite3` running the library section's four
//     queries, each started as a process, one after the other; the storage
//     section alone against `du -s`, the library section alone against
//     `sqlite3`; each as shell / tools per round (min / median / max), and
//     the machine section alone;
//  2. the analysis-engine check: the first call, which runs the runtime's
//     interpreter (a stand-in that takes about 0.3 s), against a cached call.
// Not a test: it judges nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_compare.h"
#include "config/app_config.h"
#include "diagnostics/library_stats.h"
#include "diagnostics/machine_section.h"
#include "diagnostics/mir_engines.h"
#include "diagnostics/snapshot.h"
#include "diagnostics/storage_usage.h"
#include "platform/env.h"
#include "support/json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace marrowby;

constexpr const char* kQueries =
    "SELECT COUNT(*) FROM jams; SELECT COUNT(*) FROM tracks; SELECT COUNT(*) FROM segments; "
    "SELECT id, status, started_at, finished_at, error_message FROM analysis_jobs WHERE finished_at IS NOT NULL "
    "ORDER BY finished_at DESC LIMIT 10;";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs a program with its output thrown away; answers its exit code.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(bytes, 'x');
}

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
    std::exit(1);
  }
}

void make_database(const fs::path& path, int tracks) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::exit(1);
  exec(db, "CREATE TABLE jams (id TEXT PRIMARY KEY, title TEXT)");
  exec(db, "CREATE TABLE tracks (id INTEGER PRIMARY KEY, jam_id TEXT, name TEXT, path TEXT)");
  exec(db, "CREATE TABLE segments (id INTEGER PRIMARY KEY, track_id INTEGER, start REAL, end REAL, label TEXT)");
  exec(db,
       "CREATE TABLE analysis_jobs (id TEXT PRIMARY KEY, status TEXT, started_at TEXT, finished_at TEXT, "
       "error_message TEXT)");
  exec(db, "BEGIN");
  const int jams = std::max(1, tracks / 8);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO jams VALUES (?, 'A jam title of some length')", -1, &st, nullptr);
  for (int i = 0; i < jams; ++i) {
    const std::string id = "jam-" + std::to_string(i);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "INSERT INTO tracks (jam_id, name, path) VALUES (?, 'Drums', '/music/some/long/path.wav')", -1,
                     &st, nullptr);
  for (int i = 0; i < tracks; ++i) {
    const std::string jam = "jam-" + std::to_string(i % jams);
    sqlite3_bind_text(st, 1, jam.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "INSERT INTO segments (track_id, start, end, label) VALUES (?, 0.0, 30.0, 'verse')", -1, &st,
                     nullptr);
  for (int i = 0; i < tracks * 3; ++i) {
    sqlite3_bind_int(st, 1, i / 3 + 1);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "INSERT INTO analysis_jobs VALUES (?, 'completed', ?, ?, NULL)", -1, &st, nullptr);
  for (int i = 0; i < jams; ++i) {
    char started[32];
    char finished[32];
    std::snprintf(started, sizeof started, "2024-%02d-%02d %02d:00:00", 1 + i % 12, 1 + i % 28, i % 24);
    std::snprintf(finished, sizeof finished, "2024-%02d-%02d %02d:01:30.5", 1 + i % 12, 1 + i % 28, i % 24);
    const std::string id = "job-" + std::to_string(i);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, started, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, finished, -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// N files: most in jam folders of 100, the rest in exports, logs and the
// runtime, a few KB each.
void make_data_root(const fs::path& home, int files) {
  int made = 0;
  auto place = [&](const fs::path& folder, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count && made < files; ++i, ++made) {
      write_file(folder / ("f" + std::to_string(i) + ".bin"), 512 + (made * 37) % 4096);
    }
  };
  const int jam_files = files * 8 / 10;
  for (int jam = 0; made < jam_files; ++jam) {
    place(home / "artifacts" / "jams" / ("jam-" + std::to_string(jam)) / "stems", 60);
    place(home / "artifacts" / "jams" / ("jam-" + std::to_string(jam)) / "analysis", 40);
  }
  for (int pack = 0; made < files * 9 / 10; ++pack) place(home / "artifacts" / "exports" / std::to_string(pack), 50);
  place(home / "logs", 200);
  for (int dir = 0; made < files; ++dir) place(home / "runtime" / "node_modules" / ("pkg" + std::to_string(dir)), 100);
  fs::create_directories(home / "db");
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000;
  int tracks = 50000;
  int rounds = 5;
  fs::path work;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--files") files = std::atoi(argv[i + 1]);
    if (flag == "--tracks") tracks = std::atoi(argv[i + 1]);
    if (flag == "--rounds" || flag == "--runs") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--work") work = argv[i + 1];
  }
  const bool own_work = work.empty();
  if (own_work) {
    std::string pattern = (fs::temp_directory_path() / "marrowby-bench-diagnostics-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    work = pattern;
  }
  const fs::path home = work / "marrowby-desktop";
  std::printf("preparing %d files and a database of %d tracks in %s\n", files, tracks, home.c_str());
  auto start = Clock::now();
  make_data_root(home, files);
  make_database(home / "db" / "reel_hall.sqlite3", tracks);
  std::printf("prepared in %.1f s\n", seconds_since(start));

  platform::PosixEnv env;
  const config::AppConfig config = config::default_app_config(home, 0);
  const std::string db = (home / "db" / "reel_hall.sqlite3").string();

  // Warm the caches (and the analysis-engine check's cache) once on each side.
  (void)diagnostics::build_diagnostics_snapshot(env, config);
  run({"du", "-s", home.string()});
  run({"sqlite3", db, kQueries});

  bench::Samples whole, storage, library;
  std::vector<double> machine_times;
  std::size_t json_bytes = 0;
  bench::alternate(
      rounds,
      [&](int) {
        whole.shell.push_back(bench::seconds_of([&] {
          const auto snapshot = diagnostics::build_diagnostics_snapshot(env, config);
          json_bytes = dump_compact(diagnostics::to_json(snapshot)).size();
        }));
        storage.shell.push_back(bench::seconds_of([&] { (void)diagnostics::collect_storage_usage(env, config); }));
        library.shell.push_back(bench::seconds_of([&] { (void)diagnostics::collect_library_stats(env, home); }));
        machine_times.push_back(bench::seconds_of([&] { (void)diagnostics::collect_machine_info(env, home); }));
      },
      [&](int) {
        const double du = bench::seconds_of([&] {
          if (run({"du", "-s", home.string()}) != 0) std::fprintf(stderr, "du failed\n");
        });
        const double sqlite = bench::seconds_of([&] {
          if (run({"sqlite3", db, kQueries}) != 0) std::fprintf(stderr, "sqlite3 failed\n");
        });
        whole.anchor.push_back(du + sqlite);
        storage.anchor.push_back(du);
        library.anchor.push_back(sqlite);
      });
  std::printf("\nper build, caches warm, %d rounds (compact JSON of %zu bytes):\n", rounds, json_bytes);
  bench::print_comparison("snapshot (build + compact JSON)", whole, "shell", "du + sqlite3", "ms", 1e3);
  bench::print_comparison("storage section alone", storage, "shell", "du -s", "ms", 1e3);
  bench::print_comparison("library section alone", library, "shell", "sqlite3, the four queries", "ms", 1e3);
  const bench::Spread machine = bench::spread_of(machine_times);
  std::printf("machine section alone: %.1f ms [%.1f..%.1f] (median [min..max])\n", machine.median * 1e3,
              machine.min * 1e3, machine.max * 1e3);

  // The analysis-engine check: a stand-in interpreter that takes a while.
  const fs::path python = home / "runtime" / "venv" / "bin" / "python";
  fs::create_directories(python.parent_path());
  {
    std::ofstream script(python);
    script << "#!/bin/sh\nsleep 0.3\necho 0.10.1\n";
  }
  fs::permissions(python, fs::perms::owner_all);
  diagnostics::MirCheckCache cache;
  start = Clock::now();
  const auto first = diagnostics::check_mir_engines(env, config, cache);
  const double first_time = seconds_since(start);
  std::vector<double> cached_times;
  for (int i = 0; i < 1000; ++i) {
    start = Clock::now();
    (void)diagnostics::check_mir_engines(env, config, cache);
    cached_times.push_back(seconds_since(start));
  }
  std::printf("\nanalysis-engine check (%s):\n", first.librosa.detail.value_or("").c_str());
  std::printf("  first call, runs the interpreter           %8.1f ms\n", first_time * 1e3);
  std::printf("  cached call, median of 1000                %8.1f us\n", bench::spread_of(cached_times).median * 1e6);

  if (own_work) fs::remove_all(work);
  return 0;
}
