/*
 * Tests how usage metrics are stored in kpi-stats.json under the data root, through a ConfigStore
 * built on the fixture's FakeEnv. The rules checked are strict parsing, where any damage reads as
 * the default record, and saturating counters. Others are durations taken from the monotonic
 * clock, copies of damaged bytes kept before they are replaced, and link refusal. The suite also
 * checks that updates stay whole under threads and forked processes. Every record_* call loads,
 * changes and saves the record; it reports nothing and never fails the caller. Only save_kpis
 * returns a Status.
 */
#include "config/kpis.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "config_fixture.h"
#include "testkit/files.h"

namespace marrowby::config {

using testkit::read_file;

namespace {

namespace fs = std::filesystem;

// The exact bytes a default record is saved as: two-space indent, keys in declaration order and no
// final newline. Tests derive expected file contents from it through with().
const char* const kDefaultText =
    "{\n"
    "  \"schema_version\": 1,\n"
    "  \"last_updated_unix_seconds\": 0,\n"
    "  \"startup_attempts\": 0,\n"
    "  \"startup_failures\": 0,\n"
    "  \"service_restarts\": 0,\n"
    "  \"last_startup_total_ms\": null,\n"
    "  \"last_startup_failed_stage\": null,\n"
    "  \"health_wait_runs\": 0,\n"
    "  \"health_wait_successes\": 0,\n"
    "  \"health_wait_timeouts\": 0,\n"
    "  \"last_health_wait_ms\": null,\n"
    "  \"last_health_wait_success_ms\": null,\n"
    "  \"last_health_wait_timeout_ms\": null,\n"
    "  \"runtime_update_checks\": 0,\n"
    "  \"runtime_update_errors\": 0,\n"
    "  \"last_runtime_update_check_ms\": null,\n"
    "  \"diagnostics_exports\": 0\n"
    "}";

using testing::kFakeNow;

class KpisTest : public testing::StoreTest {
 protected:
  fs::path file() const { return data_root() / "kpi-stats.json"; }
  // The copies kept beside the file before an update replaced it.
  std::vector<fs::path> kept_copies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data_root())) {
      // Matches by name prefix only, so any entry named like a copy is counted, whatever its type.
      if (e.path().filename().string().starts_with("kpi-stats.json.corrupt-")) out.push_back(e.path());
    }
    return out;
  }
  // The stored default text with some values replaced.
  static std::string with(std::initializer_list<std::pair<std::string, std::string>> edits) {
    std::string text = kDefaultText;
    for (const auto& [from, to] : edits) {
      // Only the first match is replaced. A `from` that is missing fails the test but still
      // returns the text without that edit.
      auto at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
  }
};

TEST_F(KpisTest, MissingFileReadsAsDefaultAndIsNotCreated) {
  EXPECT_EQ(store().load_kpis(), DesktopKpis{});
  EXPECT_EQ(store().kpis_if_recorded(), std::nullopt);
  // Loading from a missing file creates neither the file nor the data root.
  EXPECT_FALSE(fs::exists(data_root()));
}

TEST_F(KpisTest, FirstUpdateWritesTheWholeRecord) {
  store().record_startup_attempt();
  // The first update writes the full default record with two lines changed: the time from the
  // FakeEnv clock, and startup_attempts 0 becoming 1.
  EXPECT_EQ(read(file()), with({{"\"last_updated_unix_seconds\": 0",
                                 "\"last_updated_unix_seconds\": " + std::to_string(kFakeNow)},  // the door's clock
                                {"\"startup_attempts\": 0", "\"startup_attempts\": 1"}}));
  // Nothing whose name contains .tmp is left beside the file after an update.
  for (const auto& entry : fs::directory_iterator(data_root())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(store().kpis_if_recorded().has_value());
}

// Stored texts that are unparsable as a whole read as the default record.
TEST_F(KpisTest, DamagedFilesReadAsDefault) {
  // Each text holds service_restarts 7, so a wrongly accepted one shows.
  const std::string seven = with({{"\"service_restarts\": 0", "\"service_restarts\": 7"}});
  // Every damaged text also sets service_restarts to 7, so a text wrongly accepted loads 7 instead
  // of the default 0.
  auto damaged = [](const std::string& from, const std::string& to) {
    return with({{"\"service_restarts\": 0", "\"service_restarts\": 7"}, {from, to}});
  };
  // "missing required key" removes the line together with its leading comma, so the JSON stays
  // well formed and only the key is absent. The arrays of 16 and 18 miss the positional form's 17
  // by one either way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not UTF-8", damaged("\"diagnostics_exports\": 0", "\"diagnostics_exports\": 0, \"x\": \"\xE9\"")},
      {"missing required key", damaged(",\n  \"diagnostics_exports\": 0", "")},
      {"negative counter", damaged("\"startup_attempts\": 0", "\"startup_attempts\": -1")},
      {"fractional counter", damaged("\"startup_attempts\": 0", "\"startup_attempts\": 1.0")},
      {"exponent", damaged("\"startup_attempts\": 0", "\"startup_attempts\": 1e2")},
      {"counter beyond 64 bits", damaged("\"startup_attempts\": 0", "\"startup_attempts\": 18446744073709551616")},
      {"null counter", damaged("\"startup_attempts\": 0", "\"startup_attempts\": null")},
      {"schema beyond 32 bits", damaged("\"schema_version\": 1", "\"schema_version\": 4294967296")},
      {"stage as number", damaged("\"last_startup_failed_stage\": null", "\"last_startup_failed_stage\": 3")},
      {"duplicate key", damaged("\"startup_attempts\": 0", "\"startup_attempts\": 0, \"startup_attempts\": 5")},
      {"trailing text", seven + "x"},
      {"byte-order mark", "\xEF\xBB\xBF" + seven},
      {"array of 16", "[1,0,0,0,7,null,null,0,0,0,null,null,null,0,0,null]"},
      {"array of 18", "[1,0,0,0,7,null,null,0,0,0,null,null,null,0,0,null,0,0]"},
  };
  for (const auto& [name, text] : cases) {
    write(file(), text);
    EXPECT_EQ(store().load_kpis(), DesktopKpis{}) << name;
    // The load must leave the damaged bytes exactly as written.
    EXPECT_EQ(read(file()), text) << name;  // loading never writes
  }
}

TEST_F(KpisTest, ReadRulesThatKeepTheRecord) {
  // Optional keys may be missing; white space may surround the object.
  write(file(),
        "\n\t" +
            with({{",\n  \"last_health_wait_ms\": null", ""}, {"\"startup_failures\": 0", "\"startup_failures\": 2"}}) +
            " \r\n");
  DesktopKpis k = store().load_kpis();
  // Leading and trailing white space, including \r\n, is accepted, and the missing optional key
  // loads as nullopt.
  EXPECT_EQ(k.startup_failures, 2u);
  EXPECT_EQ(k.last_health_wait_ms, std::nullopt);

  // Unknown keys are skipped and dropped at the next save.
  write(file(), with({{"\"service_restarts\": 0", "\"service_restarts\": 7, \"extra\": {\"a\": [1]}"}}));
  EXPECT_EQ(store().load_kpis().service_restarts, 7u);
  store().record_diagnostics_export();
  // The save writes only the record's own keys, so the unknown "extra" is gone while
  // service_restarts 7 survives the round trip.
  EXPECT_EQ(read(file()).find("extra"), std::string::npos);
  EXPECT_EQ(store().load_kpis().service_restarts, 7u);

  // The positional form: all 17 values in declaration order.
  write(file(), "[1,5,2,1,0,300,\"start_all\",0,0,0,null,null,null,4,1,250,9]");
  k = store().load_kpis();
  EXPECT_EQ(k.last_updated_unix_seconds, 5u);
  EXPECT_EQ(k.startup_attempts, 2u);
  EXPECT_EQ(k.last_startup_total_ms, 300u);
  EXPECT_EQ(k.last_startup_failed_stage, "start_all");
  EXPECT_EQ(k.runtime_update_checks, 4u);
  EXPECT_EQ(k.last_runtime_update_check_ms, 250u);
  EXPECT_EQ(k.diagnostics_exports, 9u);
}

// A key repeated where the record defines nothing is skipped with the rest of
// what it stands in: the counters survive.
TEST_F(KpisTest, RepeatedKeysOutsideTheRecordsOwnAreSkipped) {
  // Each case hides a repeated key inside a value the record does not know. The load must still
  // keep service_restarts 7 and must not take startup_attempts or schema_version from inside
  // "extra".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"inside an unknown object", "\"extra\": {\"a\": 1, \"a\": 2}"},
      {"deep inside an unknown value", "\"extra\": [{\"list\": [{\"a\": 1, \"a\": {\"b\": 0, \"b\": 1}}]}]"},
      {"an unknown key twice", "\"extra\": 1, \"extra\": \"two\""},
      {"a record key inside an unknown object",
       "\"extra\": {\"startup_attempts\": 1, \"startup_attempts\": 2, \"schema_version\": 3}"},
  };
  for (const auto& [name, extra] : cases) {
    write(file(), with({{"\"service_restarts\": 0", "\"service_restarts\": 7, " + extra}}));
    DesktopKpis k = store().load_kpis();
    EXPECT_EQ(k.service_restarts, 7u) << name;
    EXPECT_EQ(k.startup_attempts, 0u) << name;
    EXPECT_EQ(k.schema_version, 1u) << name;
  }
  // The record's own keys still may not repeat, also where the first one
  // stands before an unknown key.
  write(file(), with({{"\"service_restarts\": 0",
                       "\"service_restarts\": 7, \"extra\": {\"a\": 1}, "
                       "\"service_restarts\": 8"}}));
  // service_restarts given twice rejects the whole file, even with an unknown key between the two.
  EXPECT_EQ(store().load_kpis(), DesktopKpis{});
}

// A record of another schema version reads as the default record, and the
// next update writes the default plus its change. The bytes it replaces are
// kept beside first, once: the update leaves a record of this version.
TEST_F(KpisTest, OtherSchemaVersionIsReplacedByTheDefaultPlusTheChange) {
  // Any version other than 1 is another schema, including 4294967295. That value still fits 32
  // bits, unlike the 4294967296 that counts as damage.
  for (const char* version : {"2", "0", "4294967295"}) {
    SCOPED_TRACE(version);
    fs::remove_all(data_root());
    const std::string other = with({{"\"schema_version\": 1", std::string("\"schema_version\": ") + version},
                                    {"\"startup_attempts\": 0", "\"startup_attempts\": 40"}});
    write(file(), other);
    EXPECT_EQ(store().load_kpis(), DesktopKpis{});
    EXPECT_TRUE(kept_copies().empty());  // reading keeps nothing

    ::testing::internal::CaptureStderr();
    store().record_service_restart();
    const std::string said = ::testing::internal::GetCapturedStderr();
    DesktopKpis k = store().load_kpis();
    EXPECT_EQ(k.schema_version, 1u);
    // attempts reads 0, not the stored 40: the old record's values are dropped, not carried into
    // the new schema.
    EXPECT_EQ(k.startup_attempts, 0u);
    EXPECT_EQ(k.service_restarts, 1u);
    auto kept = kept_copies();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read(kept[0]), other);
    // The stderr message names the copy's path, so the user can find the kept bytes.
    EXPECT_NE(said.find(kept[0].string()), std::string::npos) << said;

    store().record_service_restart();
    store().record_startup_attempt();
    // The file now holds version 1, so these later updates keep no more copies.
    EXPECT_EQ(kept_copies().size(), 1u);
    EXPECT_EQ(store().load_kpis().service_restarts, 2u);
  }
}

TEST_F(KpisTest, UpdatersChangeTheirFields) {
  using Updater = std::function<void(const ConfigStore&)>;
  struct Case {
    std::string name;
    Updater run;
    std::function<void(DesktopKpis&)> expect;
  };
  // The seeded optional fields show which of them each updater overwrites. For example, a prepare
  // failure replaces the stage "start_all" with "prepare_runtime", while a start-all failure
  // leaves it alone.
  DesktopKpis seeded;
  seeded.last_startup_failed_stage = "start_all";
  seeded.last_health_wait_success_ms = 111;
  seeded.last_health_wait_timeout_ms = 222;
  const std::vector<Case> cases = {
      {"startup attempt", &ConfigStore::record_startup_attempt, [](DesktopKpis& k) { k.startup_attempts = 1; }},
      {"prepare failure", &ConfigStore::record_runtime_prepare_failure,
       [](DesktopKpis& k) {
         k.startup_failures = 1;
         k.last_startup_failed_stage = "prepare_runtime";
       }},
      {"start-all failure", &ConfigStore::record_start_all_failure, [](DesktopKpis& k) { k.startup_failures = 1; }},
      {"service restart", &ConfigStore::record_service_restart, [](DesktopKpis& k) { k.service_restarts = 1; }},
      {"health wait success", [](const ConfigStore& s) { s.record_health_wait_success(4200); },
       [](DesktopKpis& k) {
         // A success sets both the general and the success duration and leaves the seeded timeout
         // duration of 222 as it was.
         k.health_wait_runs = k.health_wait_successes = 1;
         k.last_health_wait_ms = k.last_health_wait_success_ms = 4200;
       }},
      {"health wait timeout", [](const ConfigStore& s) { s.record_health_wait_timeout(90012); },
       [](DesktopKpis& k) {
         k.health_wait_runs = k.health_wait_timeouts = 1;
         k.last_health_wait_ms = k.last_health_wait_timeout_ms = 90012;
       }},
      {"update check", &ConfigStore::record_runtime_update_check, [](DesktopKpis& k) { k.runtime_update_checks = 1; }},
      {"diagnostics export", &ConfigStore::record_diagnostics_export,
       [](DesktopKpis& k) { k.diagnostics_exports = 1; }},
  };
  for (const auto& c : cases) {
    // Each case starts again from the seeded record, so counts never pile up from earlier cases.
    ASSERT_TRUE(store().save_kpis(seeded));
    c.run(store());
    DesktopKpis want = seeded;
    c.expect(want);
    // Every updater stamps the record with the FakeEnv's wall-clock time.
    want.last_updated_unix_seconds = kFakeNow;
    EXPECT_EQ(store().load_kpis(), want) << c.name;
  }
}

// Durations run on the door's monotonic clock from the caller's start instant.
TEST_F(KpisTest, DurationsRunFromTheStartInstant) {
  DesktopKpis seeded;
  seeded.runtime_update_errors = 4;
  ASSERT_TRUE(store().save_kpis(seeded));
  const auto start = env_.monotonic_now();
  env_.advance(std::chrono::milliseconds(1500));
  // The clock moved 1500 ms since start, so the stored duration is 1500.
  store().record_startup_total(start);
  EXPECT_EQ(store().load_kpis().last_startup_total_ms, 1500u);

  // A successful check stores its duration and leaves runtime_update_errors at 4 and the startup
  // total untouched.
  store().record_runtime_update_result(start, /*check_failed=*/false);
  DesktopKpis got = store().load_kpis();
  EXPECT_EQ(got.last_runtime_update_check_ms, 1500u);
  EXPECT_EQ(got.runtime_update_errors, 4u);
  EXPECT_EQ(got.last_startup_total_ms, 1500u);

  env_.advance(std::chrono::milliseconds(250));
  // Start equals now, so the duration is 0 ms; the failed check raises errors from 4 to 5 and
  // still records that duration.
  store().record_runtime_update_result(env_.monotonic_now(), /*check_failed=*/true);
  got = store().load_kpis();
  EXPECT_EQ(got.runtime_update_errors, 5u);
  EXPECT_EQ(got.last_runtime_update_check_ms, 0u);
  // A start instant after now counts as no time at all, not as a wrap-around.
  store().record_startup_total(env_.monotonic_now() + std::chrono::seconds(5));
  EXPECT_EQ(store().load_kpis().last_startup_total_ms, 0u);
}

TEST_F(KpisTest, FailedPrepareThenSuccessfulStart) {
  auto start = env_.monotonic_now();
  store().record_startup_attempt();
  store().record_runtime_prepare_failure();
  store().record_startup_attempt();
  // The later successful start does not clear the stage left by the earlier failure.
  store().record_startup_total(start);
  DesktopKpis k = store().load_kpis();
  EXPECT_EQ(k.startup_attempts, 2u);
  EXPECT_EQ(k.startup_failures, 1u);
  EXPECT_EQ(k.last_startup_failed_stage, "prepare_runtime");
  EXPECT_TRUE(k.last_startup_total_ms.has_value());
}

TEST_F(KpisTest, CountersSaturate) {
  DesktopKpis k;
  k.startup_attempts = UINT64_MAX;
  k.health_wait_runs = UINT64_MAX;
  ASSERT_TRUE(store().save_kpis(k));
  store().record_startup_attempt();
  // A counter at UINT64_MAX stays there, while health_wait_timeouts in the same update still goes
  // from 0 to 1.
  store().record_health_wait_timeout(5);
  DesktopKpis got = store().load_kpis();
  EXPECT_EQ(got.startup_attempts, UINT64_MAX);
  EXPECT_EQ(got.health_wait_runs, UINT64_MAX);
  EXPECT_EQ(got.health_wait_timeouts, 1u);
  EXPECT_EQ(got.last_updated_unix_seconds, kFakeNow);
  // The saved file holds the 20-digit maximum. Since 2^64 is rejected as damage, saturating keeps
  // the file loadable.
  EXPECT_NE(read(file()).find("\"startup_attempts\": 18446744073709551615"), std::string::npos);
}

TEST_F(KpisTest, FailuresNeverFailTheCallerAndLeaveTheFile) {
  write(root_ / "plain-file", "x");
  // The data root would lie under a regular file and cannot be made. The updaters still return
  // normally and leave that file alone.
  const ConfigStore unwritable(env_, root_ / "plain-file" / "home");
  unwritable.record_startup_attempt();
  unwritable.record_health_wait_success(1);
  EXPECT_EQ(read(root_ / "plain-file"), "x");

  // The write of the new file or its rename fails: the file keeps its content.
  store().record_startup_attempt();
  const std::string before = read(file());
  // Only writes to this one path fail; clear_failures lifts the rule before the next case is set.
  env_.fail_writes_to(file(), "No space left on device (os error 28)");
  store().record_startup_attempt();
  env_.clear_failures();
  env_.fail_renames_to(file(), "Input/output error (os error 5)");
  store().record_service_restart();
  env_.clear_failures();
  EXPECT_EQ(read(file()), before);

  // A lock file that cannot be taken: nothing is saved.
  env_.fail_locks_of(data_root() / "kpi-stats.json.lock", "Permission denied (os error 13)");
  store().record_startup_attempt();
  EXPECT_EQ(read(file()), before);
}

TEST_F(KpisTest, SaveFailuresNameTheSave) {
  write(root_ / "plain-file", "x");
  auto st = ConfigStore(env_, root_ / "plain-file" / "home").save_kpis(DesktopKpis{});
  ASSERT_FALSE(st);
  // The save adds "Failed to save usage metrics: " in front of the operating system's error text.
  EXPECT_EQ(st.error(), "Failed to save usage metrics: File exists (os error 17)");

  env_.fail_renames_to(file(), "Input/output error (os error 5)");
  st = store().save_kpis(DesktopKpis{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Failed to save usage metrics: Input/output error (os error 5)");
  // A failed rename leaves no file at all where none existed before.
  EXPECT_FALSE(fs::exists(file()));
}

// Two processes updating the metrics of one data root at the same time: no
// update is lost and the file parses whenever it is read.
TEST_F(KpisTest, TwoProcessesNeverLoseEachOthersUpdates) {
  // The first update runs before the fork, so the file exists with diagnostics_exports 1. Any read
  // that fails or lacks that 1 counts as an update left torn.
  constexpr int kRounds = 150;
  store().record_diagnostics_export();
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        if (child == 0) store().record_startup_attempt();
        else store().record_service_restart();
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  int reads = 0;
  int unparsable = 0;
  while (!children.empty()) {
    auto text = read_file(file());
    // Each failure step is carried as a Result, so a missing file, a parse error and a bad record
    // all count as unparsable.
    auto parsed = text ? parse_strict_json(*text) : Result<Json>(fail(text.error()));
    auto kpis = parsed ? kpis_from_json(*parsed) : Result<DesktopKpis>(fail(parsed.error()));
    if (!kpis || kpis->diagnostics_exports != 1) ++unparsable;
    ++reads;
    for (auto it = children.begin(); it != children.end();) {
      int status = 0;
      // WNOHANG lets the parent keep reading while the children run and reap each one as it
      // finishes.
      if (::waitpid(*it, &status, WNOHANG) == *it) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        it = children.erase(it);
      } else {
        ++it;
      }
    }
  }
  EXPECT_EQ(unparsable, 0) << "of " << reads << " reads";
  DesktopKpis k = store().load_kpis();
  EXPECT_EQ(k.startup_attempts, static_cast<std::uint64_t>(kRounds));
  EXPECT_EQ(k.service_restarts, static_cast<std::uint64_t>(kRounds));
}

// An update over a file that does not parse keeps its bytes beside it first.
TEST_F(KpisTest, UnparsableFileIsKeptBesideBeforeAnUpdateReplacesIt) {
  // Cutting the text to 90 bytes ends it inside the object, so it no longer parses, and its
  // attempts of 41 are lost.
  const std::string damaged = with({{"\"startup_attempts\": 0", "\"startup_attempts\": 41"}}).substr(0, 90);
  write(file(), damaged);
  EXPECT_EQ(store().load_kpis(), DesktopKpis{});
  EXPECT_TRUE(kept_copies().empty());  // reading keeps nothing

  ::testing::internal::CaptureStderr();
  store().record_startup_attempt();
  const std::string said = ::testing::internal::GetCapturedStderr();
  auto kept = kept_copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read(kept[0]), damaged);
  EXPECT_EQ(said, "[config] kept the unreadable kpi-stats.json as " + kept[0].string() + " before replacing it\n");
  // The update starts from the default, so attempts reads 1, not 42.
  EXPECT_EQ(store().load_kpis().startup_attempts, 1u);

  store().record_startup_attempt();  // parses now: nothing more is kept
  EXPECT_EQ(kept_copies().size(), 1u);

  // Different damaged bytes get a copy of their own, making two.
  write(file(), "\xFF not UTF-8");
  ::testing::internal::CaptureStderr();
  store().record_startup_attempt();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kept_copies().size(), 2u);
}

// kpi-stats.json and its lock file replaced by links: the file behind the
// link is never written.
TEST_F(KpisTest, PlantedLinksNeverRedirectAnUpdate) {
  const fs::path victim = root_ / "victim.txt";
  write(victim, "precious");
  fs::create_directories(data_root());
  // The data file is a link to victim.txt. The update puts a regular file in place of the link and
  // leaves the target alone.
  fs::create_symlink(victim, file());
  ::testing::internal::CaptureStderr();
  store().record_startup_attempt();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read(victim), "precious");
  EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::regular);
  EXPECT_EQ(store().load_kpis().startup_attempts, 1u);

  const fs::path lock_file = data_root() / "kpi-stats.json.lock";
  fs::remove(lock_file);
  // The lock file is now a link to victim.txt.
  fs::create_symlink(victim, lock_file);
  store().record_startup_attempt();
  EXPECT_EQ(read(victim), "precious");
  // Attempts stay at 1, so with a linked lock file the update is skipped instead of saved.
  EXPECT_EQ(store().load_kpis().startup_attempts, 1u);
}

TEST_F(KpisTest, RecordedMeansDifferentFromTheDefault) {
  ASSERT_TRUE(store().save_kpis(DesktopKpis{}));
  // A saved default counts as not recorded, although the file exists.
  EXPECT_EQ(store().kpis_if_recorded(), std::nullopt);
  DesktopKpis k;
  k.last_updated_unix_seconds = 1;
  ASSERT_TRUE(store().save_kpis(k));
  EXPECT_EQ(store().kpis_if_recorded(), k);
  k = DesktopKpis{};
  k.last_health_wait_ms = 0;  // present, even though zero
  // An optional value that is present counts, even when it is zero.
  EXPECT_TRUE(kpis_recorded(k));
}

TEST(KpisJson, ValueHasItsKeysInAscendingOrder) {
  DesktopKpis k;
  k.startup_failures = 3;
  k.last_startup_failed_stage = "start_all";
  // The JSON value orders keys alphabetically, not in declaration order: diagnostics_exports comes
  // first and startup_failures last. All 17 keys are present, and the value reads back to the same
  // record.
  auto value = kpis_to_json_value(k);
  ASSERT_TRUE(value);
  std::string text = dump_compact(*value);
  EXPECT_TRUE(text.starts_with("{\"diagnostics_exports\":0,")) << text;
  EXPECT_TRUE(text.ends_with(",\"startup_failures\":3}")) << text;
  EXPECT_NE(text.find("\"last_startup_failed_stage\":\"start_all\""), std::string::npos);
  EXPECT_NE(text.find("\"last_health_wait_ms\":null"), std::string::npos);
  EXPECT_EQ(value->size(), 17u);
  auto back = kpis_from_json(*value);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, k);
}

// Overlapping updates from many threads: none is lost and the file is never
// left torn (which would reset the whole history).
TEST_F(KpisTest, ConcurrentUpdatesAreSerialised) {
  // Four even-numbered threads add attempts and four odd-numbered ones add health waits, 25 each,
  // so each counter must end at 4 × 25 = 100.
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) store().record_startup_attempt();
        else store().record_health_wait_success(static_cast<std::uint64_t>(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  DesktopKpis k = store().load_kpis();
  EXPECT_EQ(k.startup_attempts, static_cast<std::uint64_t>(kThreads / 2 * kRounds));
  EXPECT_EQ(k.health_wait_runs, static_cast<std::uint64_t>(kThreads / 2 * kRounds));
  EXPECT_EQ(k.health_wait_successes, k.health_wait_runs);
}

}  // namespace
}  // namespace marrowby::config
