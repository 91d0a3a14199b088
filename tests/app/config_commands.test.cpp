// The start-up information commands, on a door of the test's own.
#include "app/config_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "config/app_config.h"
#include "config/config_store.h"
#include "testkit/files.h"

namespace marrowby::app {

using testkit::read_file;
using testkit::write_file;

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary user, a fake environment built from it and a table holding only
// the configuration commands; the tests judge whether a command saved by whether the configuration
// file's modification time moved off `past_`.
class StartupCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resource directory variable points at `resources_`, so the bundled probe looks for
    // `payload.tar.gz` there.
    register_config_commands(table_);
    fs::create_directories(resources_);
    env_->set_var("MARROWBY_RESOURCE_DIR", resources_.string());
  }

  Result<OrderedJson> invoke(const std::string& name) {
    const framework::CommandFn* fn = table_.find(name);
    // EXPECT rather than ASSERT, so the helper can still return; the failed Result then stops the
    // caller's own ASSERT instead of a null call.
    EXPECT_NE(fn, nullptr) << name;
    if (!fn) return fail("missing");
    return (*fn)(framework::Args(name, OrderedJson::object()), app_);
  }

  fs::path data_root() const { return user_.data_root(); }
  fs::path file() const { return config::app_config_path(data_root()); }
  config::ConfigStore store() const { return config::ConfigStore(*env_); }
  std::string read(const fs::path& p) const { return read_file(p).value_or("<unreadable>"); }
  void write(const fs::path& p, std::string_view bytes) const {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file(p, bytes));
  }

  // Stores a configuration with the given markers, its time stamp set in the past.
  void store_markers(std::optional<std::string> pending, std::optional<std::string> shell,
                     std::optional<std::string> payload) {
    // The first-run stamp is fixed, so only the markers differ between the stored files.
    config::AppConfig c = config::default_app_config(data_root(), 1700000000);
    c.startup_recovery = {std::move(pending), std::move(shell), std::move(payload)};
    ASSERT_TRUE(store().save(c));
    // Back-dating the file makes any later save visible to `untouched()` as a changed modification
    // time.
    fs::last_write_time(file(), past_);
  }
  bool untouched() const { return fs::last_write_time(file()) == past_; }

  // A null pointer stands for an absent marker and becomes JSON null; the keys are inserted in the
  // order the command answers them, which matters because the answers are compared as compact
  // dumps.
  static OrderedJson markers(const char* pending, const char* shell, const char* payload) {
    auto v = [](const char* s) { return s ? OrderedJson(s) : OrderedJson(nullptr); };
    OrderedJson out = OrderedJson::object();
    out["pending_shell_update_version"] = v(pending);
    out["last_auto_attempted_shell_update_version"] = v(shell);
    out["last_auto_attempted_payload_version"] = v(payload);
    return out;
  }
  // The expected `startup_recovery` answer puts the running shell version "0.2.9" first, followed
  // by the three stored markers.
  static OrderedJson recovery(const char* pending, const char* shell, const char* payload) {
    OrderedJson out = OrderedJson::object();
    out["current_shell_version"] = "0.2.9";
    OrderedJson stored = markers(pending, shell, payload);
    for (auto& [k, v] : stored.items()) out[k] = v;
    return out;
  }

  // Members initialise in declaration order: `resources_` and `env_` read `user_`, and `app_`
  // takes `env_`, so this order must hold.
  testing::TempUser user_;
  fs::path resources_ = user_.root() / "resources";
  std::shared_ptr<testkit::FakeEnv> env_ = std::make_shared<testkit::FakeEnv>(user_.environment());
  framework::CommandTable table_;
  framework::AppHandle app_{std::make_shared<framework::HeadlessHost>(env_), std::make_shared<framework::StateMap>()};
  fs::file_time_type past_ = fs::file_time_type::clock::now() - std::chrono::hours(24);
};

TEST_F(StartupCommandsTest, FirstStartAnswersTheNewConfiguration) {
  auto answer = invoke("get_startup_info");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(fs::exists(file()));

  auto stored = store().load();
  ASSERT_TRUE(stored);
  OrderedJson expected = OrderedJson::object();
  // The whole answer is compared in key order; the checks below then pin the default port, the
  // home path and the first-run stamp.
  expected["config"] = *config::app_config_to_json(*stored);
  expected["needs_first_run"] = true;
  expected["bundled"] = false;
  expected["startup_recovery"] = recovery(nullptr, nullptr, nullptr);
  EXPECT_EQ(dump_compact(*answer), dump_compact(expected));
  EXPECT_EQ((*answer)["config"]["reelhall_home"], data_root().string());
  EXPECT_EQ((*answer)["config"]["web_port"], 3001);
  // The first run is stamped by the door's clock.
  EXPECT_EQ((*answer)["config"]["first_run_unix_seconds"], config::unix_seconds(env_->wall_now()));
}

TEST_F(StartupCommandsTest, ProbesReflectTheReadyMarkerAndTheResourceArchive) {
  // The ready marker under the data root switches off `needs_first_run`; any archive file in the
  // resource directory counts as bundled.
  write(data_root() / "runtime" / "ready", "1");
  write(resources_ / "payload.tar.gz", "archive");
  auto answer = invoke("get_startup_info");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["needs_first_run"], false);
  EXPECT_EQ((*answer)["bundled"], true);
}

TEST_F(StartupCommandsTest, ReachedShellUpdateMarkersAreCleared) {
  struct Case {
    const char* pending;
    const char* shell;
    const char* pending_after;
    const char* shell_after;
    bool saved;
  };
  // Read from the rows: a pending marker of "0.2.9" or "0.2.9-rc.1" is dropped, while "0.3.0",
  // "0.2.9+1", "nightly" and "" stay; a shell marker of "0.2.9" or "0.2.8" is dropped, while
  // "0.2.10" and "0.3.0" stay. The payload marker is never changed.
  const std::vector<Case> cases = {
      {"0.2.9", "0.2.9", nullptr, nullptr, true},        {"0.3.0", "0.2.8", "0.3.0", nullptr, true},
      {"0.2.9-rc.1", "0.2.10", nullptr, "0.2.10", true}, {"0.2.9+1", "0.3.0", "0.2.9+1", "0.3.0", false},
      {"nightly", nullptr, "nightly", nullptr, false},   {"", nullptr, "", nullptr, false},
      {nullptr, nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    // Each row overwrites the file and back-dates it again, so one row's save cannot show up in
    // the next row.
    store_markers(opt(c.pending), opt(c.shell), "1.4.0");
    auto answer = invoke("get_startup_info");
    ASSERT_TRUE(answer) << answer.error();
    std::string label = std::string(c.pending ? c.pending : "-") + " / " + (c.shell ? c.shell : "-");
    EXPECT_EQ(dump_compact((*answer)["config"]["startup_recovery"]),
              dump_compact(markers(c.pending_after, c.shell_after, "1.4.0")))
        << label;
    EXPECT_EQ(dump_compact((*answer)["startup_recovery"]),
              dump_compact(recovery(c.pending_after, c.shell_after, "1.4.0")))
        << label;
    // The file is written only when a marker was dropped; for example, "0.2.9+1" with "0.3.0"
    // keeps both markers and leaves the time stamp alone.
    EXPECT_EQ(!untouched(), c.saved) << label;
    auto stored = store().load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->startup_recovery.pending_shell_update_version, opt(c.pending_after)) << label;
    EXPECT_EQ(stored->startup_recovery.last_auto_attempted_shell_update_version, opt(c.shell_after)) << label;
    EXPECT_EQ(stored->startup_recovery.last_auto_attempted_payload_version, "1.4.0") << label;
  }
}

TEST_F(StartupCommandsTest, ClearingGuardsForgetsBothAutoAttemptMarkers) {
  // Clearing drops both auto-attempt markers and keeps the pending shell version.
  store_markers("0.3.0", "0.3.0", "1.4.0");
  auto answer = invoke("clear_startup_recovery_guards");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(dump_compact(*answer), dump_compact(recovery("0.3.0", nullptr, nullptr)));
  auto stored = store().load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->startup_recovery.pending_shell_update_version, "0.3.0");
  EXPECT_FALSE(stored->startup_recovery.last_auto_attempted_shell_update_version);
  EXPECT_FALSE(stored->startup_recovery.last_auto_attempted_payload_version);

  // With nothing left to clear, the command answers the same record without saving.
  store_markers("0.3.0", std::nullopt, std::nullopt);
  answer = invoke("clear_startup_recovery_guards");
  ASSERT_TRUE(answer);
  EXPECT_EQ(dump_compact(*answer), dump_compact(recovery("0.3.0", nullptr, nullptr)));
  EXPECT_TRUE(untouched());
}

TEST_F(StartupCommandsTest, LoadAndSaveErrorsAreAnsweredAsTheirText) {
  // The lone byte 0xE9 is not valid UTF-8, and both commands answer the loader's error text
  // unchanged.
  write(file(), "{\"web_host\": \"caf\xE9\"}");
  for (const char* name : {"get_startup_info", "clear_startup_recovery_guards"}) {
    auto answer = invoke(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "stream did not contain valid UTF-8") << name;
  }

  // The save after clearing fails: the error is answered and the markers on
  // disk stay.
  fs::remove(file());
  // Markers equal to the current version make `get_startup_info` want to save, so both commands
  // reach the failing rename.
  store_markers("0.2.9", "0.2.9", "1.4.0");
  const std::string before = read(file());
  env_->fail_renames_to(file(), "Read-only file system (os error 30)");
  for (const char* name : {"get_startup_info", "clear_startup_recovery_guards"}) {
    auto answer = invoke(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "Failed to save desktop configuration: Read-only file system (os error 30)") << name;
    // The failed rename leaves the earlier file byte for byte.
    EXPECT_EQ(read(file()), before) << name;
  }
}

TEST_F(StartupCommandsTest, UnparsableConfigurationIsNotAnError) {
  // `[]` is valid JSON but no configuration object: the answer shows no markers, and neither
  // command rewrites the file.
  write(file(), "[]");
  auto answer = invoke("get_startup_info");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(dump_compact((*answer)["startup_recovery"]), dump_compact(recovery(nullptr, nullptr, nullptr)));
  EXPECT_EQ(read(file()), "[]");
  ASSERT_TRUE(invoke("clear_startup_recovery_guards"));
  EXPECT_EQ(read(file()), "[]");
}

}  // namespace
}  // namespace marrowby::app
