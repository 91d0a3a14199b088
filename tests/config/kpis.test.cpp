#include "config/kpis.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "config_test_env.h"

namespace marrowby::config {
namespace {

namespace fs = std::filesystem;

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

class KpisTest : public testing_env::TempHomeTest {
 protected:
  AppConfig config() const {
    AppConfig c;
    c.reelhall_home = data_root();
    return c;
  }
  fs::path file() const { return data_root() / "kpi-stats.json"; }
  // The stored default text with some values replaced.
  static std::string with(std::initializer_list<std::pair<std::string, std::string>> edits) {
    std::string text = kDefaultText;
    for (const auto& [from, to] : edits) {
      auto at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
  }
};

TEST_F(KpisTest, MissingFileReadsAsDefaultAndIsNotCreated) {
  EXPECT_EQ(load_kpis(config()), DesktopKpis{});
  EXPECT_EQ(kpis_if_recorded(config()), std::nullopt);
  EXPECT_FALSE(fs::exists(data_root()));
}

TEST_F(KpisTest, FirstUpdateWritesTheWholeRecord) {
  std::uint64_t before = unix_now_seconds();
  record_startup_attempt(config());
  DesktopKpis k = load_kpis(config());
  EXPECT_GE(k.last_updated_unix_seconds, before);
  EXPECT_EQ(read(file()), with({{"\"last_updated_unix_seconds\": 0",
                                 "\"last_updated_unix_seconds\": " + std::to_string(k.last_updated_unix_seconds)},
                                {"\"startup_attempts\": 0", "\"startup_attempts\": 1"}}));
  EXPECT_FALSE(fs::exists(data_root() / "kpi-stats.json.tmp"));
  EXPECT_TRUE(kpis_if_recorded(config()).has_value());
}

// Stored texts that are unparsable as a whole read as the default record.
TEST_F(KpisTest, DamagedFilesReadAsDefault) {
  // Each text holds service_restarts 7, so a wrongly accepted one shows.
  const std::string seven = with({{"\"service_restarts\": 0", "\"service_restarts\": 7"}});
  auto damaged = [](const std::string& from, const std::string& to) {
    return with({{"\"service_restarts\": 0", "\"service_restarts\": 7"}, {from, to}});
  };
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
    EXPECT_EQ(load_kpis(config()), DesktopKpis{}) << name;
    EXPECT_EQ(read(file()), text) << name;  // loading never writes
  }
}

TEST_F(KpisTest, ReadRulesThatKeepTheRecord) {
  // Optional keys may be missing; white space may surround the object.
  write(file(), "\n\t" + with({{",\n  \"last_health_wait_ms\": null", ""}, {"\"startup_failures\": 0", "\"startup_failures\": 2"}}) + " \r\n");
  DesktopKpis k = load_kpis(config());
  EXPECT_EQ(k.startup_failures, 2u);
  EXPECT_EQ(k.last_health_wait_ms, std::nullopt);

  // Unknown keys are skipped and dropped at the next save.
  write(file(), with({{"\"service_restarts\": 0", "\"service_restarts\": 7, \"extra\": {\"a\": [1]}"}}));
  EXPECT_EQ(load_kpis(config()).service_restarts, 7u);
  record_diagnostics_export(config());
  EXPECT_EQ(read(file()).find("extra"), std::string::npos);
  EXPECT_EQ(load_kpis(config()).service_restarts, 7u);

  // The positional form: all 17 values in declaration order.
  write(file(), "[1,5,2,1,0,300,\"start_all\",0,0,0,null,null,null,4,1,250,9]");
  k = load_kpis(config());
  EXPECT_EQ(k.last_updated_unix_seconds, 5u);
  EXPECT_EQ(k.startup_attempts, 2u);
  EXPECT_EQ(k.last_startup_total_ms, 300u);
  EXPECT_EQ(k.last_startup_failed_stage, "start_all");
  EXPECT_EQ(k.runtime_update_checks, 4u);
  EXPECT_EQ(k.last_runtime_update_check_ms, 250u);
  EXPECT_EQ(k.diagnostics_exports, 9u);
}

TEST_F(KpisTest, OtherSchemaVersionIsReplacedByTheDefaultPlusTheChange) {
  write(file(), with({{"\"schema_version\": 1", "\"schema_version\": 2"},
                      {"\"startup_attempts\": 0", "\"startup_attempts\": 40"}}));
  EXPECT_EQ(load_kpis(config()), DesktopKpis{});
  record_service_restart(config());
  DesktopKpis k = load_kpis(config());
  EXPECT_EQ(k.schema_version, 1u);
  EXPECT_EQ(k.startup_attempts, 0u);
  EXPECT_EQ(k.service_restarts, 1u);
}

TEST_F(KpisTest, UpdatersChangeTheirFields) {
  using Updater = std::function<void(const AppConfig&)>;
  struct Case {
    std::string name;
    Updater run;
    std::function<void(DesktopKpis&)> expect;
  };
  auto past = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  DesktopKpis seeded;
  seeded.last_startup_failed_stage = "start_all";
  seeded.last_health_wait_success_ms = 111;
  seeded.last_health_wait_timeout_ms = 222;
  const std::vector<Case> cases = {
      {"startup attempt", record_startup_attempt, [](DesktopKpis& k) { k.startup_attempts = 1; }},
      {"prepare failure", record_runtime_prepare_failure,
       [](DesktopKpis& k) {
         k.startup_failures = 1;
         k.last_startup_failed_stage = "prepare_runtime";
       }},
      {"start-all failure", record_start_all_failure, [](DesktopKpis& k) { k.startup_failures = 1; }},
      {"service restart", record_service_restart, [](DesktopKpis& k) { k.service_restarts = 1; }},
      {"health wait success", [](const AppConfig& c) { record_health_wait_success(c, 4200); },
       [](DesktopKpis& k) {
         k.health_wait_runs = k.health_wait_successes = 1;
         k.last_health_wait_ms = k.last_health_wait_success_ms = 4200;
       }},
      {"health wait timeout", [](const AppConfig& c) { record_health_wait_timeout(c, 90012); },
       [](DesktopKpis& k) {
         k.health_wait_runs = k.health_wait_timeouts = 1;
         k.last_health_wait_ms = k.last_health_wait_timeout_ms = 90012;
       }},
      {"update check", record_runtime_update_check, [](DesktopKpis& k) { k.runtime_update_checks = 1; }},
      {"diagnostics export", record_diagnostics_export, [](DesktopKpis& k) { k.diagnostics_exports = 1; }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_kpis(config(), seeded));
    c.run(config());
    DesktopKpis got = load_kpis(config());
    DesktopKpis want = seeded;
    c.expect(want);
    want.last_updated_unix_seconds = got.last_updated_unix_seconds;
    EXPECT_GT(got.last_updated_unix_seconds, 0u) << c.name;
    EXPECT_EQ(got, want) << c.name;
  }

  // Durations measured from the caller's start instant.
  ASSERT_TRUE(save_kpis(config(), seeded));
  record_startup_total(config(), past);
  DesktopKpis got = load_kpis(config());
  ASSERT_TRUE(got.last_startup_total_ms);
  EXPECT_GE(*got.last_startup_total_ms, 1500u);
  EXPECT_LT(*got.last_startup_total_ms, 60000u);

  record_runtime_update_result(config(), past, /*check_failed=*/false);
  got = load_kpis(config());
  EXPECT_EQ(got.runtime_update_errors, 0u);
  ASSERT_TRUE(got.last_runtime_update_check_ms);
  EXPECT_GE(*got.last_runtime_update_check_ms, 1500u);

  record_runtime_update_result(config(), std::chrono::steady_clock::now(), /*check_failed=*/true);
  got = load_kpis(config());
  EXPECT_EQ(got.runtime_update_errors, 1u);
  EXPECT_LT(*got.last_runtime_update_check_ms, 1500u);
}

TEST_F(KpisTest, FailedPrepareThenSuccessfulStart) {
  auto start = std::chrono::steady_clock::now();
  record_startup_attempt(config());
  record_runtime_prepare_failure(config());
  record_startup_attempt(config());
  record_startup_total(config(), start);
  DesktopKpis k = load_kpis(config());
  EXPECT_EQ(k.startup_attempts, 2u);
  EXPECT_EQ(k.startup_failures, 1u);
  EXPECT_EQ(k.last_startup_failed_stage, "prepare_runtime");
  EXPECT_TRUE(k.last_startup_total_ms.has_value());
}

TEST_F(KpisTest, CountersSaturate) {
  DesktopKpis k;
  k.startup_attempts = UINT64_MAX;
  k.health_wait_runs = UINT64_MAX;
  ASSERT_TRUE(save_kpis(config(), k));
  record_startup_attempt(config());
  record_health_wait_timeout(config(), 5);
  DesktopKpis got = load_kpis(config());
  EXPECT_EQ(got.startup_attempts, UINT64_MAX);
  EXPECT_EQ(got.health_wait_runs, UINT64_MAX);
  EXPECT_EQ(got.health_wait_timeouts, 1u);
  EXPECT_GT(got.last_updated_unix_seconds, 0u);
  EXPECT_NE(read(file()).find("\"startup_attempts\": 18446744073709551615"), std::string::npos);
}

TEST_F(KpisTest, UnwritableHomeNeverFailsTheCaller) {
  write(root_ / "plain-file", "x");
  AppConfig c;
  c.reelhall_home = root_ / "plain-file" / "home";
  record_startup_attempt(c);
  record_health_wait_success(c, 1);
  EXPECT_FALSE(save_kpis(c, DesktopKpis{}));
  EXPECT_EQ(read(root_ / "plain-file"), "x");

  // A lock file that cannot be taken: nothing is saved, the file keeps its content.
  record_startup_attempt(config());
  std::string before = read(file());
  fs::remove(data_root() / "kpi-stats.json.lock");
  fs::create_directories(data_root() / "kpi-stats.json.lock");
  record_startup_attempt(config());
  EXPECT_EQ(read(file()), before);
}

TEST_F(KpisTest, SaveFailuresNameTheSave) {
  write(root_ / "plain-file", "x");
  AppConfig c;
  c.reelhall_home = root_ / "plain-file" / "home";
  auto st = save_kpis(c, DesktopKpis{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Failed to save usage metrics: Not a directory (os error 20)");
}

// Two processes updating the metrics of one data root at the same time: no
// update is lost and the file parses whenever it is read.
TEST_F(KpisTest, TwoProcessesNeverLoseEachOthersUpdates) {
  constexpr int kRounds = 150;
  record_diagnostics_export(config());
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        if (child == 0) record_startup_attempt(config());
        else record_service_restart(config());
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  int reads = 0;
  int unparsable = 0;
  while (!children.empty()) {
    auto text = read_utf8_file(file());
    auto parsed = text ? parse_strict_json(*text) : Result<Json>(fail(text.error()));
    auto kpis = parsed ? kpis_from_json(*parsed) : Result<DesktopKpis>(fail(parsed.error()));
    if (!kpis || kpis->diagnostics_exports != 1) ++unparsable;
    ++reads;
    for (auto it = children.begin(); it != children.end();) {
      int status = 0;
      if (::waitpid(*it, &status, WNOHANG) == *it) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        it = children.erase(it);
      } else {
        ++it;
      }
    }
  }
  EXPECT_EQ(unparsable, 0) << "of " << reads << " reads";
  DesktopKpis k = load_kpis(config());
  EXPECT_EQ(k.startup_attempts, static_cast<std::uint64_t>(kRounds));
  EXPECT_EQ(k.service_restarts, static_cast<std::uint64_t>(kRounds));
}

// An update over a file that does not parse keeps its bytes beside it first;
// a file of another schema version is replaced as before.
TEST_F(KpisTest, UnparsableFileIsKeptBesideBeforeAnUpdateReplacesIt) {
  auto copies = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data_root())) {
      if (e.path().filename().string().starts_with("kpi-stats.json.corrupt-")) out.push_back(e.path());
    }
    return out;
  };
  const std::string damaged = with({{"\"startup_attempts\": 0", "\"startup_attempts\": 41"}}).substr(0, 90);
  write(file(), damaged);
  EXPECT_EQ(load_kpis(config()), DesktopKpis{});
  EXPECT_TRUE(copies().empty());  // reading keeps nothing

  ::testing::internal::CaptureStderr();
  record_startup_attempt(config());
  const std::string said = ::testing::internal::GetCapturedStderr();
  auto kept = copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read(kept[0]), damaged);
  EXPECT_EQ(said, "[config] kept the unreadable kpi-stats.json as " + kept[0].string() + " before replacing it\n");
  EXPECT_EQ(load_kpis(config()).startup_attempts, 1u);

  record_startup_attempt(config());  // parses now: nothing more is kept
  EXPECT_EQ(copies().size(), 1u);

  write(file(), "\xFF not UTF-8");
  ::testing::internal::CaptureStderr();
  record_startup_attempt(config());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(copies().size(), 2u);

  write(file(), with({{"\"schema_version\": 1", "\"schema_version\": 2"}}));
  record_startup_attempt(config());
  EXPECT_EQ(copies().size(), 2u);
  EXPECT_EQ(load_kpis(config()).startup_attempts, 1u);
}

// kpi-stats.json and its lock file replaced by links: the file behind the
// link is never written.
TEST_F(KpisTest, PlantedLinksNeverRedirectAnUpdate) {
  const fs::path victim = root_ / "victim.txt";
  write(victim, "precious");
  fs::create_directories(data_root());
  fs::create_symlink(victim, file());
  ::testing::internal::CaptureStderr();
  record_startup_attempt(config());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read(victim), "precious");
  EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::regular);
  EXPECT_EQ(load_kpis(config()).startup_attempts, 1u);

  const fs::path lock_file = data_root() / "kpi-stats.json.lock";
  fs::remove(lock_file);
  fs::create_symlink(victim, lock_file);
  record_startup_attempt(config());
  EXPECT_EQ(read(victim), "precious");
  EXPECT_EQ(load_kpis(config()).startup_attempts, 1u);
}

TEST_F(KpisTest, RecordedMeansDifferentFromTheDefault) {
  ASSERT_TRUE(save_kpis(config(), DesktopKpis{}));
  EXPECT_EQ(kpis_if_recorded(config()), std::nullopt);
  DesktopKpis k;
  k.last_updated_unix_seconds = 1;
  ASSERT_TRUE(save_kpis(config(), k));
  EXPECT_EQ(kpis_if_recorded(config()), k);
  k = DesktopKpis{};
  k.last_health_wait_ms = 0;  // present, even though zero
  EXPECT_TRUE(kpis_recorded(k));
}

TEST(KpisJson, ValueHasItsKeysInAscendingOrder) {
  DesktopKpis k;
  k.startup_failures = 3;
  k.last_startup_failed_stage = "start_all";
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
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) record_startup_attempt(config());
        else record_health_wait_success(config(), static_cast<std::uint64_t>(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  DesktopKpis k = load_kpis(config());
  EXPECT_EQ(k.startup_attempts, static_cast<std::uint64_t>(kThreads / 2 * kRounds));
  EXPECT_EQ(k.health_wait_runs, static_cast<std::uint64_t>(kThreads / 2 * kRounds));
  EXPECT_EQ(k.health_wait_successes, k.health_wait_runs);
}

}  // namespace
}  // namespace marrowby::config
