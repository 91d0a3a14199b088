// runtime-update-state.json: its two JSON forms, the strict reader, the
// default record, the active version taken from the pointer, and the
// writers' file handling (whole-file replacement under a lock file).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "payload_updater/address.h"
#include "payload_updater/archive_builder.h"
#include "payload_updater/settings_notice.h"
#include "payload_updater/update_config.h"
#include "payload_updater/update_state.h"
#include "testkit/fake_env.h"
#include "testkit/files.h"

using namespace marrowby;
using namespace marrowby::payload_updater;
using marrowby::testing::ScratchHome;
using marrowby::testing::write_bytes;

namespace {

namespace fs = std::filesystem;

RuntimePayloadUpdateState full_state() {
  RuntimePayloadUpdateState s;
  s.configured = true;
  s.status = "error";
  s.detail = "Failed \"x\"";
  s.active_payload_version = "1.2.0";
  s.latest_payload_version = "1.3.0";
  s.last_checked_unix_seconds = 1735689600;
  s.last_error = "Failed \"x\"";
  return s;
}

class UpdateStateFiles : public ::testing::Test {
 protected:
  UpdateStateFiles() { config.reelhall_home = scratch.data_root(); }

  fs::path runtime() const { return scratch.data_root() / "runtime"; }
  fs::path state_file() const { return runtime() / "runtime-update-state.json"; }
  void make_bootable(const std::string& version) {
    write_bytes(runtime() / "payloads" / version / "workspace/package.json", "{}");
    write_bytes(runtime() / "payloads" / version / "workspace/.venv/bin/python", "");
  }
  void point_at(const std::string& text) { write_bytes(runtime() / "active-payload-version", text); }
  std::string stored() const { return testkit::read_file(state_file()).value_or("<missing>"); }

  ScratchHome scratch;
  testkit::FakeEnv env;
  config::AppConfig config;
};

}  // namespace

TEST(UpdateStateJson, BothFormsWriteEveryKeyInOrder) {
  EXPECT_EQ(dump_compact(runtime_update_state_to_json(RuntimePayloadUpdateState{})),
            R"({"configured":false,"status":"disabled","detail":null,"active_payload_version":null,)"
            R"("latest_payload_version":null,"last_checked_unix_seconds":null,"last_error":null})");
  EXPECT_EQ(dump_pretty(runtime_update_state_to_json(full_state())),
            "{\n"
            "  \"configured\": true,\n"
            "  \"status\": \"error\",\n"
            "  \"detail\": \"Failed \\\"x\\\"\",\n"
            "  \"active_payload_version\": \"1.2.0\",\n"
            "  \"latest_payload_version\": \"1.3.0\",\n"
            "  \"last_checked_unix_seconds\": 1735689600,\n"
            "  \"last_error\": \"Failed \\\"x\\\"\"\n"
            "}");
  EXPECT_EQ(dump_compact(online_repair_probe_result_to_json(
                OnlineRepairProbeResult{false, std::nullopt, "A bootable local runtime already exists."})),
            R"({"available":false,"payload_version":null,"detail":"A bootable local runtime already exists."})");
}

TEST(UpdateStateJson, TheReaderTakesWhatTheRulesAllowAndNothingElse) {
  auto round = parse_runtime_update_state(dump_pretty(runtime_update_state_to_json(full_state())));
  ASSERT_TRUE(round) << round.error();
  EXPECT_EQ(*round, full_state());

  auto paused = parse_runtime_update_state(R"({"status":"paused","extra":[1],"configured":false})");
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->status, "paused");
  EXPECT_EQ(paused->detail, std::nullopt);

  auto array = parse_runtime_update_state(R"([true,"updated",null,"1.0.0",null,5,null])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->active_payload_version, "1.0.0");
  EXPECT_EQ(array->last_checked_unix_seconds, 5u);

  struct Bad {
    const char* text;
    const char* error_part;
  };
  const Bad bad[] = {
      {R"({"configured": true})", "missing field `status`"},
      {R"({"status":"up_to_date"})", "missing field `configured`"},
      {R"({"configured":"true","status":"x"})", "at configured"},
      {R"({"configured":true,"status":"x","status":"y"})", "duplicate field `status`"},
      {R"({"configured":true,"status":"x","last_checked_unix_seconds":-1})", "last_checked_unix_seconds"},
      {R"({"configured":true,"status":"x","last_checked_unix_seconds":1.5})", "last_checked_unix_seconds"},
      {R"({"configured":true,"status":"x","detail":7})", "at detail"},
      {R"([true,"x",null,null,null,null])", "expected struct RuntimePayloadUpdateState with 7 elements"},
      {R"([true,"x",null,null,null,null,null,null])", "expected 7 elements in sequence"},
      {R"("disabled")", "expected struct RuntimePayloadUpdateState"},
      {R"({"configured":true,"status":"x"} {})", "parse error"},
  };
  for (const auto& b : bad) {
    auto parsed = parse_runtime_update_state(b.text);
    ASSERT_FALSE(parsed) << b.text;
    EXPECT_NE(parsed.error().find(b.error_part), std::string::npos) << b.text << " -> " << parsed.error();
  }
}

TEST_F(UpdateStateFiles, WithoutAReadableFileTheDefaultRecordNamesTheBootableActivePayload) {
  EXPECT_EQ(load_runtime_update_state(env, config), RuntimePayloadUpdateState{});

  make_bootable("1.2.0");
  point_at("1.2.0\n");
  RuntimePayloadUpdateState expected;
  expected.active_payload_version = "1.2.0";
  EXPECT_EQ(load_runtime_update_state(env, config), expected);

  // Unparsable, not UTF-8, or missing a required key: the same default.
  for (const char* text : {"{", "\xff\xfe", R"({"configured": true})"}) {
    write_bytes(state_file(), text);
    EXPECT_EQ(load_runtime_update_state(env, config), expected) << text;
  }
  EXPECT_EQ(stored(), R"({"configured": true})") << "loading never rewrites the file";
}

TEST_F(UpdateStateFiles, TheActiveVersionIsThePointersAndOnlyWhileItsFolderBoots) {
  make_bootable("1.2.0");
  make_bootable("bundled-abc");
  // The file still names the payload a check activated; a start has since
  // switched the pointer to the resource payload.
  RuntimePayloadUpdateState written = full_state();
  ASSERT_TRUE(save_runtime_update_state(env, scratch.data_root(), written));
  point_at("bundled-abc\n");
  auto loaded = load_runtime_update_state(env, config);
  EXPECT_EQ(loaded.active_payload_version, "bundled-abc");
  EXPECT_EQ(loaded.latest_payload_version, "1.3.0");
  EXPECT_EQ(loaded.status, "error");

  fs::remove(runtime() / "payloads/bundled-abc/workspace/package.json");
  EXPECT_EQ(load_runtime_update_state(env, config).active_payload_version, std::nullopt);
}

TEST_F(UpdateStateFiles, OnlyAPlainFolderNameIsJoinedToThePayloadsFolder) {
  make_bootable("1.2.0");
  write_bytes(scratch.root() / "elsewhere/workspace/package.json", "{}");
  write_bytes(scratch.root() / "elsewhere/workspace/.venv/bin/python", "");
  EXPECT_EQ(bootable_active_version(env, scratch.data_root(), std::string("1.2.0")), "1.2.0");
  EXPECT_EQ(bootable_active_version(env, scratch.data_root(), std::string("../../../../elsewhere")), std::nullopt);
  EXPECT_EQ(bootable_active_version(env, scratch.data_root(), (scratch.root() / "elsewhere").string()), std::nullopt);
  EXPECT_EQ(bootable_active_version(env, scratch.data_root(), std::nullopt), std::nullopt);
}

TEST_F(UpdateStateFiles, ASaveReplacesTheWholeFileAndLeavesNoTemporaryBehind) {
  ASSERT_TRUE(save_runtime_update_state(env, scratch.data_root(), RuntimePayloadUpdateState{}));
  ASSERT_TRUE(save_runtime_update_state(env, scratch.data_root(), full_state()));
  EXPECT_EQ(stored(), dump_pretty(runtime_update_state_to_json(full_state())));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(runtime())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"runtime-update-state.json", "runtime-update-state.json.lock"}));
}

TEST_F(UpdateStateFiles, AFailedSaveLeavesThePreviousFileAndAnswersTheSystemsText) {
  ASSERT_TRUE(save_runtime_update_state(env, scratch.data_root(), RuntimePayloadUpdateState{}));
  const std::string before = stored();

  env.fail_renames_to(state_file(), "No space left on device (os error 28)");
  auto st = save_runtime_update_state(env, scratch.data_root(), full_state());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "No space left on device (os error 28)");
  EXPECT_EQ(stored(), before);

  // The writers' lock across processes is part of every save: without it no
  // save happens.
  env.clear_failures();
  env.fail_locks_of(runtime() / "runtime-update-state.json.lock", "Resource temporarily unavailable (os error 11)");
  st = save_runtime_update_state(env, scratch.data_root(), full_state());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(stored(), before);
}

TEST_F(UpdateStateFiles, SavesFromManyThreadsAlwaysLeaveOneWholeRecord) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      RuntimePayloadUpdateState s = full_state();
      s.detail = std::string(4096 + i, static_cast<char>('a' + i));
      for (int round = 0; round < 10; ++round) ASSERT_TRUE(save_runtime_update_state(env, scratch.data_root(), s));
    });
  }
  for (auto& t : writers) t.join();
  auto parsed = parse_runtime_update_state(stored());
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(parsed->detail.has_value());
  EXPECT_EQ(parsed->detail->size() - 4096, static_cast<std::size_t>(parsed->detail->front() - 'a'));
}

// ---- Addresses and the settings notice ------------------------------------------------

TEST(AddressForDisplay, DropsUserInformationQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@host.example:8443/runtime/m.json?token=abc#x", "https://host.example:8443/runtime/m.json"},
      {"https://a@b@host/x", "https://host/x"},
      {"http://127.0.0.1:9/p?q", "http://127.0.0.1:9/p"},
      {"https://host?token=1", "https://host"},
      {"https://host/path/with@sign", "https://host/path/with@sign"},
      {"user:pw@host/x?y", "host/x"},
      {"https://host/plain", "https://host/plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(address_for_display(in), out) << in;
}

TEST(SettingsNotice, NamesOnlyWhatTheEnvironmentDecided) {
  struct Case {
    const char* name;
    platform::Environment vars;
    std::optional<std::string> notice;
  };
  const std::string url_var = std::string(kManifestUrlEnv);
  const std::string base_var = std::string(kManifestBaseUrlEnv);
  const std::string key_var = std::string(kPublicKeyEnv);
  const Case cases[] = {
      {"nothing set: the build's settings", {}, std::nullopt},
      {"full address, credentials dropped",
       {{url_var, " https://u:p@h.example/m.json?sig=1 "}},
       "[runtime-update] Using MARROWBY_RUNTIME_UPDATE_MANIFEST_URL=https://h.example/m.json from the environment "
       "instead of the build settings"},
      {"base address and key",
       {{base_var, "https://h.example/base/"}, {key_var, "MCowBQ=="}},
       "[runtime-update] Using MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL=https://h.example/base/linux-x64/"
       "payload-manifest.json, MARROWBY_RUNTIME_UPDATE_PUBLIC_KEY=\"MCowBQ==\" from the environment instead of the "
       "build settings"},
      {"blank full address: the compiled base decides", {{url_var, "  "}}, std::nullopt},
      {"a blank key is still the environment's",
       {{key_var, " \n"}},
       "[runtime-update] Using MARROWBY_RUNTIME_UPDATE_PUBLIC_KEY=\" \\n\" from the environment instead of the build "
       "settings"},
      {"a base that disables the updater names no address", {{base_var, "///"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    testkit::FakeEnv env(c.vars);
    EXPECT_EQ(settings_from_environment_notice(env), c.notice) << c.name;
  }
}

TEST(SettingsNotice, IsPrintedOncePerProcessForTheSameSettings) {
  testkit::FakeEnv env({{std::string(kManifestUrlEnv), "https://once.example/m.json"}});
  ::testing::internal::CaptureStderr();
  announce_settings_from_environment(env);
  announce_settings_from_environment(env);
  env.set_var(std::string(kManifestUrlEnv), "https://twice.example/m.json");
  announce_settings_from_environment(env);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed,
            "[runtime-update] Using MARROWBY_RUNTIME_UPDATE_MANIFEST_URL=https://once.example/m.json from the "
            "environment instead of the build settings\n"
            "[runtime-update] Using MARROWBY_RUNTIME_UPDATE_MANIFEST_URL=https://twice.example/m.json from the "
            "environment instead of the build settings\n");
}
