// The update check, the repair probe and the online repair, through their
// page commands, against the payload server stand-in on loopback: real HTTP,
// real files in a scratch data root, a door of the test's own (its variables
// and clock), events caught by a headless host.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "framework/app.h"
#include "framework/command.h"
#include "framework/headless_host.h"
#include "issue_reporting/recent_events.h"
#include "payload_updater/archive_builder.h"
#include "payload_updater/commands.h"
#include "payload_updater/runtime_update.h"
#include "payload_updater/update_config.h"
#include "payload_updater/update_state.h"
#include "testkit/fake_env.h"
#include "testkit/files.h"
#include "testkit/payload_server.h"

using namespace marrowby;
using namespace marrowby::payload_updater;
using marrowby::testing::ScratchHome;
using marrowby::testing::write_bytes;
using testkit::Fault;
using testkit::PayloadServer;
using testkit::TestManifest;

namespace {

namespace fs = std::filesystem;

// The door's wall clock starts here (FakeClockStart), so "now" is known.
constexpr std::uint64_t kNow = 1735689600;

struct Step {
  std::string step, status, label, detail;
  bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << "{" << s.step << ", " << s.status << ", " << s.label << ", " << s.detail << "}";
}

class RuntimeUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_payload_updater_commands(table);
    env->set_var(std::string(kManifestBaseUrlEnv), server.manifest_base_url());
    env->set_var(std::string(kPublicKeyEnv), server.key().public_key_base64());
    // Remote reporting stays unconfigured: nothing leaves the machine.
    env->set_var("MARROWBY_SENTRY_DSN", "");
    config.reelhall_home = scratch.data_root();
  }

  Result<OrderedJson> invoke(const std::string& name) {
    const framework::CommandFn* fn = table.find(name);
    EXPECT_NE(fn, nullptr) << name;
    if (!fn) return fail("missing");
    return (*fn)(framework::Args(name, OrderedJson::object()), app);
  }

  // The payload of `version`: a bootable runtime of three files.
  TestManifest bootable_manifest(const std::string& version, const std::string& package_json = "{}") {
    TestManifest m;
    m.payload_version = version;
    m.files.push_back(server.add_file(version, "workspace/package.json", package_json));
    m.files.push_back(server.add_file(version, "workspace/.venv/bin/python", "#!/bin/sh\n", 0755));
    m.files.push_back(
        server.add_file(version, "marrowby-payload-metadata.json", R"({"payload_version":")" + version + R"("})"));
    return m;
  }

  fs::path runtime() const { return scratch.data_root() / "runtime"; }
  fs::path payload(const std::string& version) const { return runtime() / "payloads" / version; }
  std::string pointer() const { return testkit::read_file(runtime() / "active-payload-version").value_or(""); }
  void make_bootable(const fs::path& dir) {
    write_bytes(dir / "workspace/package.json", "{}");
    write_bytes(dir / "workspace/.venv/bin/python", "");
  }
  RuntimePayloadUpdateState stored_state() {
    auto text = testkit::read_file(runtime_update_state_path(scratch.data_root()));
    if (!text) return {};
    auto parsed = parse_runtime_update_state(*text);
    EXPECT_TRUE(parsed) << *text;
    return parsed.value_or(RuntimePayloadUpdateState{});
  }
  RuntimePayloadUpdateState answered_state(const Result<OrderedJson>& answer) {
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return {};
    auto parsed = parse_runtime_update_state(dump_compact(*answer));
    EXPECT_TRUE(parsed);
    return parsed.value_or(RuntimePayloadUpdateState{});
  }
  config::ConfigStore store() const { return config::ConfigStore(*env); }

  // The start-up steps sent so far, from the `from`-th event on.
  std::vector<Step> steps(std::size_t from = 0) const {
    std::vector<Step> out;
    const auto events = host->events();
    for (std::size_t i = from; i < events.size(); ++i) {
      const auto& [name, payload] = events[i];
      if (name != "marrowby://startup-step") continue;
      out.push_back({payload["step"].get<std::string>(), payload["status"].get<std::string>(),
                     payload["label"].get<std::string>(),
                     payload["detail"].is_null() ? "<null>" : payload["detail"].get<std::string>()});
    }
    return out;
  }
  std::size_t file_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.path != server.manifest_path()) ++n;
    return n;
  }

  ScratchHome scratch;
  PayloadServer server;
  std::shared_ptr<testkit::FakeEnv> env = std::make_shared<testkit::FakeEnv>(scratch.environment());
  std::shared_ptr<framework::HeadlessHost> host = std::make_shared<framework::HeadlessHost>(env);
  framework::AppHandle app{host, std::make_shared<framework::StateMap>()};
  framework::CommandTable table;
  config::AppConfig config;
};

}  // namespace

// ---- The update check ---------------------------------------------------------------

TEST_F(RuntimeUpdateTest, ANewerSignedPayloadIsDownloadedVerifiedAndActivated) {
  server.publish(bootable_manifest("1.1.0"));
  auto answer = invoke("check_runtime_payload_updates");
  RuntimePayloadUpdateState state = answered_state(answer);

  RuntimePayloadUpdateState expected;
  expected.configured = true;
  expected.status = "updated";
  expected.detail =
      "Runtime payload 1.1.0 finished downloading in the background. Restart to update; the app stays usable until "
      "then.";
  expected.active_payload_version = "1.1.0";
  expected.latest_payload_version = "1.1.0";
  expected.last_checked_unix_seconds = kNow;
  EXPECT_EQ(state, expected);
  EXPECT_EQ(stored_state(), expected);
  EXPECT_EQ(pointer(), "1.1.0\n");
  EXPECT_EQ(testkit::read_file(payload("1.1.0") / "workspace/package.json").value_or(""), "{}");

  auto s = steps();
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s.front(),
            (Step{"runtime-update-check", "active", "Checking runtime updates", "Fetching signed runtime manifest"}));
  EXPECT_EQ(s[1], (Step{"runtime-update-stage", "active", "Updating runtime payload", "Staging payload 1.1.0"}));
  EXPECT_EQ(s.back(), (Step{"runtime-update-stage", "done", "Updating runtime payload", "Activated payload 1.1.0"}));

  auto kpis = store().load_kpis();
  EXPECT_EQ(kpis.runtime_update_checks, 1u);
  EXPECT_EQ(kpis.runtime_update_errors, 0u);
}

TEST_F(RuntimeUpdateTest, APackagedPayloadIsAssembledFromItsChunks) {
  const std::vector<marrowby::testing::TarEntry> entries = {
      marrowby::testing::TarEntry::file("workspace/package.json", "{\"name\":\"packaged\"}"),
      marrowby::testing::TarEntry::file("workspace/.venv/bin/python", "#!/bin/sh\n", 0755),
      marrowby::testing::TarEntry::file("data/blob.bin", marrowby::testing::random_bytes(5000)),
  };
  const std::string archive = marrowby::testing::gzip_bytes(marrowby::testing::tar_bytes(entries));
  TestManifest m;
  m.payload_version = "2.0.0";
  for (const auto& e : entries) {
    m.files.push_back({e.path, testkit::sha256_hex(e.data), e.data.size(), "", std::nullopt});
  }
  m.packages.push_back(server.add_package("2.0.0", "core", "core.tar.gz", archive, 1000));
  ASSERT_GT(m.packages[0].chunks.size(), 2u);
  server.publish(m);

  RuntimePayloadUpdateState state = answered_state(invoke("check_runtime_payload_updates"));
  EXPECT_EQ(state.status, "updated");
  EXPECT_EQ(state.active_payload_version, "2.0.0");
  EXPECT_EQ(testkit::read_file(payload("2.0.0") / "data/blob.bin").value_or(""), entries[2].data);
  EXPECT_EQ(file_requests(), m.packages[0].chunks.size());
}

TEST_F(RuntimeUpdateTest, UnchangedFilesAreReusedByTheirDigestAndOnlyTheChangedOneIsFetched) {
  server.publish(bootable_manifest("1.1.0"));
  ASSERT_EQ(answered_state(invoke("check_runtime_payload_updates")).status, "updated");
  server.clear_requests();

  server.publish(bootable_manifest("1.2.0", R"({"v":2})"));
  RuntimePayloadUpdateState state = answered_state(invoke("check_runtime_payload_updates"));
  EXPECT_EQ(state.status, "updated");
  EXPECT_EQ(pointer(), "1.2.0\n");
  std::vector<std::string> fetched;
  for (const auto& r : server.requests())
    if (r.path != server.manifest_path()) fetched.push_back(r.path);
  // The metadata file names its version, so it changed too.
  EXPECT_EQ(fetched, (std::vector<std::string>{server.file_path("1.2.0", "workspace/package.json"),
                                               server.file_path("1.2.0", "marrowby-payload-metadata.json")}));
}

TEST_F(RuntimeUpdateTest, TheInstalledVersionOrAnOlderOneIsNotDownloaded) {
  server.publish(bootable_manifest("1.2.0"));
  ASSERT_EQ(answered_state(invoke("check_runtime_payload_updates")).status, "updated");

  struct Case {
    std::string version;
    std::string detail;
    std::string step_detail;
  };
  const Case cases[] = {
      {"1.2.0", "Runtime payload 1.2.0 is already installed.", "Runtime payload is already current"},
      {"1.1.9", "Ignoring older runtime payload 1.1.9 because 1.2.0 is already installed.",
       "Ignoring older runtime payload manifest"},
  };
  for (const auto& c : cases) {
    server.publish(bootable_manifest(c.version));
    server.clear_requests();
    RuntimePayloadUpdateState state = answered_state(invoke("check_runtime_payload_updates"));
    EXPECT_EQ(state.status, "up_to_date") << c.version;
    EXPECT_EQ(state.detail, c.detail);
    EXPECT_EQ(state.latest_payload_version, c.version);
    EXPECT_EQ(state.last_error, std::nullopt);
    EXPECT_EQ(file_requests(), 0u) << c.version;
    EXPECT_EQ(steps().back(), (Step{"runtime-update-check", "done", "Checking runtime updates", c.step_detail}));
  }
  EXPECT_EQ(pointer(), "1.2.0\n");
}

TEST_F(RuntimeUpdateTest, AnActiveIntactPayloadIsCurrentAndADamagedOneIsStagedAgain) {
  // A payload that is not a runtime by itself: only its folder's digests
  // tell whether the active one is intact.
  TestManifest m;
  m.payload_version = "3.0.0";
  m.files.push_back(server.add_file("3.0.0", "data.txt", "payload data"));
  server.publish(m);
  ASSERT_EQ(answered_state(invoke("check_runtime_payload_updates")).status, "updated");

  server.clear_requests();
  RuntimePayloadUpdateState state = answered_state(invoke("check_runtime_payload_updates"));
  EXPECT_EQ(state.status, "up_to_date");
  EXPECT_EQ(state.detail, "Runtime payload 3.0.0 is already active.");
  EXPECT_EQ(file_requests(), 0u);

  write_bytes(payload("3.0.0") / "data.txt", "damaged");
  state = answered_state(invoke("check_runtime_payload_updates"));
  EXPECT_EQ(state.status, "updated");
  EXPECT_EQ(testkit::read_file(payload("3.0.0") / "data.txt").value_or(""), "payload data");
}

TEST_F(RuntimeUpdateTest, WithoutAManifestAddressTheCheckIsDisabled) {
  env->set_var(std::string(kManifestBaseUrlEnv), "  ");
  auto refused = invoke("check_runtime_payload_updates");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No runtime payload available and the runtime updater is not configured.");
  RuntimePayloadUpdateState saved = stored_state();
  EXPECT_FALSE(saved.configured);
  EXPECT_EQ(saved.status, "disabled");
  EXPECT_EQ(saved.detail, "Runtime payload updates are disabled because no manifest URL/public key is configured.");
  EXPECT_EQ(saved.last_checked_unix_seconds, kNow);
  EXPECT_EQ(store().load_kpis().runtime_update_errors, 1u);

  make_bootable(runtime());
  RuntimePayloadUpdateState state = answered_state(invoke("check_runtime_payload_updates"));
  EXPECT_EQ(state.status, "disabled");
  EXPECT_EQ(store().load_kpis().runtime_update_checks, 2u);
  EXPECT_EQ(store().load_kpis().runtime_update_errors, 1u);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(steps().empty());
}

TEST_F(RuntimeUpdateTest, FailuresBeforeStagingAreRecordedAndAnswered) {
  TestManifest m = bootable_manifest("1.3.0");
  const std::string signed_body = m.signed_body(server.key());
  const std::string other_key_body = m.signed_body(testkit::SigningKey::generate());
  TestManifest too_new = m;
  too_new.min_shell_version = "0.2.10";

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // ending in ": ": a prefix
    std::optional<std::string> latest;
  };
  const std::string manifest_path = server.manifest_path();
  const Case cases[] = {
      {"signed by another key", [&] { server.set_manifest_body(other_key_body); },
       "Runtime payload manifest signature verification failed", std::nullopt},
      {"one byte changed",
       [&] {
         std::string b = signed_body;
         b.replace(b.find("1.3.0"), 5, "1.3.1");
         server.set_manifest_body(b);
       },
       "Runtime payload manifest signature verification failed", std::nullopt},
      {"needs a newer shell", [&] { server.publish(too_new); },
       "Runtime payload 1.3.0 requires shell 0.2.10 or newer (current shell: 0.2.9).", "1.3.0"},
      {"not found",
       [&] {
         server.publish(m);
         server.add_fault(manifest_path, Fault::answer(404));
       },
       "Failed to fetch runtime update manifest from " + server.manifest_url() + ": HTTP status 404", std::nullopt},
      {"cut body", [&] { server.add_fault(manifest_path, Fault::cut_after(10)); },
       "Failed to read runtime update manifest: ", std::nullopt},
  };
  std::uint64_t errors = 0;
  for (const auto& c : cases) {
    fs::remove(runtime_update_state_path(scratch.data_root()));
    c.arrange();
    auto answer = invoke("check_runtime_payload_updates");
    ASSERT_FALSE(answer) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(answer.error().starts_with(c.error)) << c.name << ": " << answer.error();
    } else {
      EXPECT_EQ(answer.error(), c.error) << c.name;
    }
    RuntimePayloadUpdateState saved = stored_state();
    EXPECT_TRUE(saved.configured) << c.name;
    EXPECT_EQ(saved.status, "error") << c.name;
    EXPECT_EQ(saved.detail, answer.error()) << c.name;
    EXPECT_EQ(saved.last_error, answer.error()) << c.name;
    EXPECT_EQ(saved.latest_payload_version, c.latest) << c.name;
    EXPECT_EQ(store().load_kpis().runtime_update_errors, ++errors) << c.name;
    server.clear_faults();
  }
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_EQ(pointer(), "");
}

TEST_F(RuntimeUpdateTest, AnAddressNeverShowsItsCredentialsOrQuery) {
  server.add_fault(server.manifest_path(), Fault::answer(500));
  const std::string secret_url = "http://reader:s3cret-pass@127.0.0.1:" + std::to_string(server.port()) +
                                 server.manifest_path() + "?token=s3cret-token";
  env->set_var(std::string(kManifestUrlEnv), secret_url);
  ::testing::internal::CaptureStderr();
  auto answer = invoke("check_runtime_payload_updates");
  const std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Failed to fetch runtime update manifest from http://127.0.0.1:" +
                                std::to_string(server.port()) + server.manifest_path() + ": HTTP status 500");
  const std::string state_text = testkit::read_file(runtime_update_state_path(scratch.data_root())).value_or("");
  for (const std::string& where : {answer.error(), state_text, console}) {
    EXPECT_EQ(where.find("s3cret"), std::string::npos) << where;
  }
  // The address was really asked for, with its query.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].query, "token=s3cret-token");
}

TEST_F(RuntimeUpdateTest, AStagingFailureWithAFallbackAnswersTheStateAndIsAnnouncedOnce) {
  make_bootable(runtime());
  TestManifest m = bootable_manifest("1.1.0");
  const std::string python = server.file_path("1.1.0", "workspace/.venv/bin/python");
  server.add_fault(python, Fault::answer(500), PayloadServer::kAlways);
  server.publish(m);

  ::testing::internal::CaptureStderr();
  RuntimePayloadUpdateState first = answered_state(invoke("check_runtime_payload_updates"));
  RuntimePayloadUpdateState second = answered_state(invoke("check_runtime_payload_updates"));
  const std::string console = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(first.last_error.has_value());
  const std::string failure = *first.last_error;
  EXPECT_TRUE(failure.starts_with("Failed to download workspace/.venv/bin/python: ")) << failure;
  EXPECT_EQ(first.status, "error");
  EXPECT_EQ(first.detail, failure);
  EXPECT_EQ(first.latest_payload_version, "1.1.0");
  EXPECT_EQ(second.last_error, failure);
  EXPECT_EQ(steps().back(), (Step{"runtime-update-stage", "failed", "Updating runtime payload", failure}));
  EXPECT_EQ(pointer(), "") << "the existing runtime stays";

  const std::string notice =
      "[runtime-update] Runtime payload update failed; continuing with the existing payload. "
      "Remote issue reporting is consent_disabled. Diagnostics retains the latest failure. "
      "Detail: " +
      failure + "\n";
  std::size_t count = 0;
  for (auto at = console.find(notice); at != std::string::npos; at = console.find(notice, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << console;

  // Both failures are in the recent-events log as update failures.
  auto events = issue_reporting::read_recent_events(*env, config, 10);
  ASSERT_EQ(events.size(), 2u);
  const auto* kind = std::get_if<issue_reporting::UpdateFailure>(&events[0].kind);
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->component, "runtime_payload");
  EXPECT_EQ(kind->code, "apply_failed");
  EXPECT_EQ(events[0].message, "Runtime payload update failed");

  // Another failure is announced again.
  server.clear_faults();
  server.add_fault(python, Fault::answer(503), PayloadServer::kAlways);
  ::testing::internal::CaptureStderr();
  RuntimePayloadUpdateState third = answered_state(invoke("check_runtime_payload_updates"));
  const std::string later = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(third.last_error, failure);
  EXPECT_NE(later.find("[runtime-update] Runtime payload update failed; continuing"), std::string::npos) << later;
}

TEST_F(RuntimeUpdateTest, AStagingFailureWithoutAFallbackIsTheAnswer) {
  TestManifest m = bootable_manifest("1.1.0");
  server.add_fault(server.file_path("1.1.0", "workspace/package.json"), Fault::answer(500), PayloadServer::kAlways);
  server.publish(m);
  ::testing::internal::CaptureStderr();
  auto answer = invoke("check_runtime_payload_updates");
  const std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Failed to download workspace/package.json: ")) << answer.error();
  EXPECT_EQ(stored_state().status, "error");
  EXPECT_NE(console.find("[runtime-update] Runtime payload update failed with no fallback payload available. Remote "
                         "issue reporting is consent_disabled. Detail: " +
                         answer.error() + "\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(store().load_kpis().runtime_update_errors, 1u);
}

// ---- Planted links ------------------------------------------------------------------

// A runtime folder, payloads folder or payload folder replaced by a link to a
// folder of the user's: the check and the repair refuse to write or delete
// through it, and what the link leads to stays exactly as it was.
TEST_F(RuntimeUpdateTest, PlantedLinksAreRefusedAndWhatTheyLeadToIsUntouched) {
  const fs::path outside = scratch.root() / "Documents";
  struct Case {
    const char* name;
    fs::path link;  // made a link to `outside`
    std::function<void()> fill_outside;
  };
  const Case cases[] = {
      {"payloads folder", runtime() / "payloads", [&] { write_bytes(outside / "1.0.0" / "thesis.txt", "chapter 1"); }},
      {"runtime folder", runtime(),
       [&] {
         write_bytes(outside / "active-payload-version", "keep\n");
         write_bytes(outside / "payloads" / "1.0.0" / "thesis.txt", "chapter 1");
       }},
      {"payload folder", payload("1.0.0"), [&] { write_bytes(outside / "thesis.txt", "chapter 1"); }},
  };
  server.publish(bootable_manifest("1.0.0"));
  for (const auto& c : cases) {
    for (const char* command : {"check_runtime_payload_updates", "execute_online_payload_repair"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      fs::remove_all(scratch.data_root());
      fs::remove_all(outside);
      c.fill_outside();
      fs::create_directories(c.link.parent_path());
      fs::create_directory_symlink(outside, c.link);
      const auto before = testkit::folder_tree(outside);
      ASSERT_FALSE(before.empty());

      ::testing::internal::CaptureStderr();
      auto answer = invoke(command);
      (void)::testing::internal::GetCapturedStderr();
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.link.string() +
                                    " is a symbolic link: the runtime payload is written only inside the data root's "
                                    "own folders. Remove the link to continue.");
      EXPECT_EQ(testkit::folder_tree(outside), before);
      EXPECT_TRUE(fs::is_symlink(c.link));
      EXPECT_NE(stored_state().status, "updated");
    }
  }
}

// ---- One check or repair at a time ---------------------------------------------------

TEST_F(RuntimeUpdateTest, ASecondCheckWhileOneRunsAnswersInProgressAndARepairIsRefused) {
  // A state from an earlier check that the busy answer must keep.
  RuntimePayloadUpdateState earlier;
  earlier.configured = true;
  earlier.status = "error";
  earlier.latest_payload_version = "0.9.0";
  earlier.last_error = "earlier failure";
  earlier.last_checked_unix_seconds = 5;
  ASSERT_TRUE(save_runtime_update_state(*env, scratch.data_root(), earlier));

  TestManifest m = bootable_manifest("1.1.0");
  // The first check hangs in its first download until the server stops.
  server.add_fault(server.file_path("1.1.0", "workspace/package.json"), Fault::stall_after(0));
  server.publish(m);
  std::thread first([&] { (void)invoke("check_runtime_payload_updates"); });
  ASSERT_TRUE(server.wait_for_requests(2));

  env->advance(std::chrono::seconds(7));
  RuntimePayloadUpdateState busy = answered_state(invoke("check_runtime_payload_updates"));
  RuntimePayloadUpdateState expected = earlier;
  expected.status = "in_progress";
  expected.detail = "Another runtime payload update is already running. Wait for it to finish.";
  expected.last_checked_unix_seconds = kNow + 7;
  EXPECT_EQ(busy, expected);
  EXPECT_EQ(stored_state(), expected);

  auto repair = invoke("execute_online_payload_repair");
  ASSERT_FALSE(repair);
  EXPECT_EQ(repair.error(), "Another runtime payload update is already running. Wait for it to finish.");

  // The probe takes no lock: it answers while the check still runs.
  auto probe = invoke("probe_online_payload_repair");
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ((*probe)["available"], true);

  server.stop();
  first.join();
  auto kpis = store().load_kpis();
  EXPECT_EQ(kpis.runtime_update_checks, 2u);
}

TEST_F(RuntimeUpdateTest, AnUpdateRunningInAnotherProcessAlsoMakesTheCheckInProgress) {
  // Whoever holds runtime/runtime-update.lock, another shell or a tool on the
  // same data root, is running a check or repair.
  platform::PosixEnv other_process;
  ASSERT_TRUE(other_process.create_folders(runtime()));
  auto held = other_process.lock_file(runtime() / "runtime-update.lock", /*wait=*/false);
  ASSERT_TRUE(held && *held);
  server.publish(bootable_manifest("1.1.0"));

  EXPECT_EQ(answered_state(invoke("check_runtime_payload_updates")).status, "in_progress");
  EXPECT_EQ(server.request_count(), 0u);
  held->reset();
  EXPECT_EQ(answered_state(invoke("check_runtime_payload_updates")).status, "updated");
}

// ---- The repair probe and the repair -------------------------------------------------

TEST_F(RuntimeUpdateTest, TheProbeWithABootableRuntimeAsksNobody) {
  make_bootable(runtime());
  auto answer = invoke("probe_online_payload_repair");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(dump_compact(*answer),
            R"({"available":false,"payload_version":null,"detail":"A bootable local runtime already exists."})");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(host->events().empty());
}

TEST_F(RuntimeUpdateTest, TheProbeOffersOnlyAVersionNotAlreadyAutoAttempted) {
  struct Case {
    std::optional<std::string> recorded;
    std::string offered;
    bool available;
  };
  const Case cases[] = {
      {std::nullopt, "1.4.0", true}, {"  ", "1.4.0", true},         {"1.4.0", "1.4.0", false},
      {"1.4.0", "1.3.9", false},     {"1.4.0", "1.4.1", true},      {" 1.4.0 ", "1.4.0", false},
      {"nightly", "1.4.0", true},    {"1.4.0-rc.1", "1.4.0", true},
  };
  for (const auto& c : cases) {
    config::AppConfig stored = store().load().value();
    stored.startup_recovery.last_auto_attempted_payload_version = c.recorded;
    ASSERT_TRUE(store().save(stored));
    server.publish(bootable_manifest(c.offered));
    auto answer = invoke("probe_online_payload_repair");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["available"], c.available) << c.recorded.value_or("<none>") << " vs " << c.offered;
    EXPECT_EQ((*answer)["payload_version"], c.offered);
    if (c.available) {
      EXPECT_EQ((*answer)["detail"], "A runtime repair is available online. Download it to recover.");
      EXPECT_EQ(steps().back(), (Step{"startup-online-recovery", "done", "Checking online recovery",
                                      "Runtime repair " + c.offered + " is available"}));
    } else {
      const std::string detail =
          "Runtime payload " + c.offered + " was already auto-attempted. Use Retry startup recovery from Diagnostics.";
      EXPECT_EQ((*answer)["detail"], detail);
      EXPECT_EQ(steps().back(), (Step{"startup-online-recovery", "failed", "Checking online recovery", detail}));
    }
  }
  EXPECT_FALSE(fs::exists(runtime_update_state_path(scratch.data_root()))) << "the probe writes nothing";
}

TEST_F(RuntimeUpdateTest, TheProbesFailuresHaveTheirTexts) {
  env->set_var(std::string(kManifestBaseUrlEnv), "///");
  auto unconfigured = invoke("probe_online_payload_repair");
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error(),
            "Online runtime recovery is unavailable because no manifest URL/public key is configured.");
  env->set_var(std::string(kManifestBaseUrlEnv), server.manifest_base_url());

  server.add_fault(server.manifest_path(), Fault::answer(500));
  auto refused = invoke("probe_online_payload_repair");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Failed to fetch runtime recovery manifest from " + server.manifest_url() + ": HTTP status 500");

  // A server that answers the headers and never the manifest: the probe
  // gives up after its 5 seconds.
  server.publish(bootable_manifest("1.1.0"));
  server.add_fault(server.manifest_path(), Fault::stall_after(0));
  auto silent = invoke("probe_online_payload_repair");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Online recovery manifest probe timed out after 5 seconds.");
}

TEST_F(RuntimeUpdateTest, ARepairInstallsTheRuntimeAfterRecordingTheAttempt) {
  // A broken runtime: the active payload lost its workspace.
  make_bootable(payload("1.0.0"));
  write_bytes(runtime() / "active-payload-version", "1.0.0\n");
  fs::remove_all(payload("1.0.0") / "workspace");
  RuntimePayloadUpdateState earlier;
  earlier.configured = true;
  earlier.status = "error";
  earlier.last_checked_unix_seconds = 5;
  ASSERT_TRUE(save_runtime_update_state(*env, scratch.data_root(), earlier));
  server.publish(bootable_manifest("1.4.0"));

  auto probe = invoke("probe_online_payload_repair");
  ASSERT_TRUE(probe) << probe.error();
  ASSERT_EQ((*probe)["available"], true);

  const std::size_t before = host->events().size();
  RuntimePayloadUpdateState state = answered_state(invoke("execute_online_payload_repair"));
  RuntimePayloadUpdateState expected = earlier;  // configured and the check time untouched
  expected.status = "updated";
  expected.detail = "Recovered runtime payload 1.4.0.";
  expected.active_payload_version = "1.4.0";
  expected.latest_payload_version = "1.4.0";
  EXPECT_EQ(state, expected);
  EXPECT_EQ(stored_state(), expected);
  EXPECT_EQ(pointer(), "1.4.0\n");
  EXPECT_EQ(store().load()->startup_recovery.last_auto_attempted_payload_version, "1.4.0");
  EXPECT_EQ(steps(before),
            (std::vector<Step>{
                {"startup-online-recovery", "active", "Downloading recovery", "Fetching runtime repair manifest"},
                {"startup-online-recovery", "active", "Downloading recovery", "Downloading runtime repair 1.4.0"},
                {"startup-online-recovery", "done", "Downloading recovery", "Recovered runtime payload 1.4.0"},
            }));
  EXPECT_EQ(store().load_kpis().runtime_update_checks, 0u) << "a repair is not a check";

  // The same version is not offered again.
  auto again = invoke("probe_online_payload_repair");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["available"], false);
}

TEST_F(RuntimeUpdateTest, AFailedRepairStillCountsAsAttempted) {
  TestManifest m = bootable_manifest("1.4.0");
  server.add_fault(server.file_path("1.4.0", "workspace/package.json"), Fault::answer(500), PayloadServer::kAlways);
  server.publish(m);
  auto answer = invoke("execute_online_payload_repair");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Failed to download workspace/package.json: ")) << answer.error();
  EXPECT_EQ(store().load()->startup_recovery.last_auto_attempted_payload_version, "1.4.0");
  RuntimePayloadUpdateState saved = stored_state();
  EXPECT_EQ(saved.status, "error");
  EXPECT_EQ(saved.last_error, answer.error());
  EXPECT_FALSE(saved.configured);
  EXPECT_EQ(saved.last_checked_unix_seconds, std::nullopt);
  EXPECT_EQ(steps().back(), (Step{"startup-online-recovery", "failed", "Downloading recovery", answer.error()}));
}

TEST_F(RuntimeUpdateTest, ARepairWithoutAManifestAddressIsRefusedWithoutWriting) {
  env->set_var(std::string(kManifestBaseUrlEnv), "");
  auto answer = invoke("execute_online_payload_repair");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Online runtime recovery is unavailable because no manifest URL/public key is configured.");
  EXPECT_FALSE(fs::exists(runtime_update_state_path(scratch.data_root())));
  EXPECT_TRUE(steps().empty());
}

TEST_F(RuntimeUpdateTest, AnUnreadableConfigurationIsEveryCommandsAnswer) {
  write_bytes(scratch.data_root() / "desktop-config.json", "caf\xe9");
  for (const char* name :
       {"check_runtime_payload_updates", "probe_online_payload_repair", "execute_online_payload_repair"}) {
    auto answer = invoke(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "stream did not contain valid UTF-8") << name;
  }
  EXPECT_FALSE(fs::exists(scratch.data_root() / "kpi-stats.json"));
  EXPECT_EQ(server.request_count(), 0u);
}
