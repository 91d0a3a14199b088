#include "bootstrap/runtime_prep.h"

#include <functional>

#include "bootstrap/bundled_payload.h"
#include "bootstrap_fixture.h"
#include "config/app_config.h"
#include "testkit/files.h"

namespace marrowby::bootstrap {
namespace {

using testing::BootstrapTest;
using testing::TarEntry;
namespace fs = std::filesystem;

TEST_F(BootstrapTest, WithoutAnyPayloadTheStartFailsAfterCreatingTheFolders) {
  auto st = ensure_runtime_ready(config, store, events);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text,
            "No runtime payload is available. Bundle a payload.tar.gz or configure the runtime updater.");
  EXPECT_EQ(st.error().kind, shell_events::StartFailureKind::kServiceStart);
  for (const char* dir : {"db", "artifacts", "logs", "runtime", "runtime/payloads"}) {
    EXPECT_TRUE(fs::is_directory(scratch.data_root() / dir)) << dir;
  }
  EXPECT_FALSE(fs::exists(runtime() / "ready"));
  EXPECT_FALSE(config.first_run_complete);
}

TEST_F(BootstrapTest, FolderThatCannotBeCreatedIsNamedByItsLabel) {
  marrowby::testing::write_bytes(scratch.data_root() / "logs", "a file in the way");
  auto st = ensure_runtime_ready(config, store, events);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text.starts_with("Failed to create logs: ")) << st.error().text;
}

TEST_F(BootstrapTest, ResourcePayloadBecomesTheReadyRuntime) {
  marrowby::testing::write_bytes(scratch.data_root() / "artifacts/_cleared/a/b", "old");
  write_bootable_archive();
  ASSERT_TRUE(ensure_runtime_ready(config, store, events).has_value());
  EXPECT_FALSE(fs::exists(scratch.data_root() / "artifacts/_cleared"));
  EXPECT_EQ(marrowby::testing::read_bytes(runtime() / "ready"), "1");
  EXPECT_TRUE(config.first_run_complete);
  auto stored = store.load();
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->first_run_complete);
  EXPECT_EQ(pointer(), "bundled-" + fingerprint() + "\n");
}

// The service start reports a resource payload that could not be unpacked
// as the runtime preparation's stage; the preparation's other failures as the
// start's.
TEST_F(BootstrapTest, UnpackFailureReachesTheStartWithItsKind) {
  write_bootable_archive({TarEntry::file("a", "x"), TarEntry::file("a/b", "y")});
  ::testing::internal::CaptureStderr();
  auto st = ensure_runtime_ready(config, store, events);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text.starts_with("Failed to extract: a/b: ")) << st.error().text;
  EXPECT_EQ(st.error().kind, shell_events::StartFailureKind::kRuntimePrepare);
  EXPECT_FALSE(config.first_run_complete);
}

TEST_F(BootstrapTest, ExistingReadyMarkerIsKeptAndTheConfigurationStillSaved) {
  make_bootable(runtime());  // laid out directly in the runtime folder
  marrowby::testing::write_bytes(runtime() / "ready", "abc");
  // A change another command saved after `config` was loaded survives.
  auto other = store.modify([](config::AppConfig& c) {
    c.issue_reporting_opt_in = true;
    return true;
  });
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(ensure_runtime_ready(config, store, events).has_value());
  EXPECT_EQ(marrowby::testing::read_bytes(runtime() / "ready"), "abc");
  auto stored = store.load();
  EXPECT_TRUE(stored->first_run_complete);
  EXPECT_TRUE(stored->issue_reporting_opt_in);
}

// An artifacts folder replaced by a link to a folder of the user's: the
// legacy clean-up does not reach through it.
TEST_F(BootstrapTest, LegacyCleanUpNeverReachesThroughALinkedArtifactsFolder) {
  const fs::path elsewhere = scratch.root() / "Documents";
  marrowby::testing::write_bytes(elsewhere / "_cleared" / "notes.txt", "mine");
  fs::create_directories(scratch.data_root());
  fs::create_directory_symlink(elsewhere, scratch.data_root() / "artifacts");
  write_bootable_archive();
  ASSERT_TRUE(ensure_runtime_ready(config, store, events).has_value());
  EXPECT_EQ(marrowby::testing::read_bytes(elsewhere / "_cleared" / "notes.txt"), "mine");
}

// Links planted where the preparation writes its files: the file behind the
// link keeps its content.
TEST_F(BootstrapTest, PlantedLinksNeverRedirectThePreparationsWrites) {
  const fs::path victim = scratch.root() / "victim.txt";
  const std::string precious = "home = /precious\n";  // a home line the rewrite would change
  marrowby::testing::write_bytes(victim, precious);
  fs::path d = payloads() / "1.0.0";
  make_bootable(d);
  fs::create_directories(d / "python-home");
  fs::create_directories(d / "venv");
  fs::create_symlink(victim, d / "venv/pyvenv.cfg");
  set_pointer("1.0.0\n");
  auto st = rewrite_pyvenv_home(*env, d);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "Failed to rewrite " + (d / "venv/pyvenv.cfg").string() +
                            ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(marrowby::testing::read_bytes(victim), precious);
  fs::remove(d / "venv/pyvenv.cfg");

  // The ready marker: a link there counts as the marker and is not written through.
  const fs::path absent = scratch.root() / "absent";
  fs::create_directories(runtime());
  fs::create_symlink(absent, runtime() / "ready");
  ASSERT_TRUE(ensure_runtime_ready(config, store, events).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
  fs::remove(runtime() / "ready");
  fs::create_symlink(victim, runtime() / "ready");
  ASSERT_TRUE(ensure_runtime_ready(config, store, events).has_value());
  EXPECT_EQ(marrowby::testing::read_bytes(victim), precious);

  // The active payload pointer and its temporary sibling, as the resource
  // payload is activated (whether or not activation gets past the link).
  write_bootable_archive();
  for (const char* name : {"active-payload-version", "active-payload-version.tmp"}) {
    fs::remove(runtime() / "active-payload-version");
    fs::remove(runtime() / "active-payload-version.tmp");
    fs::create_symlink(victim, runtime() / name);
    (void)ensure_runtime_ready(config, store, events);
    EXPECT_EQ(marrowby::testing::read_bytes(victim), precious) << name;
  }
}

// A runtime folder, payloads folder or resource payload folder replaced by a
// link to a folder of the user's: the preparation refuses before it writes or
// deletes anything, and what the link leads to stays exactly as it was.
TEST_F(BootstrapTest, LinkedRuntimeFoldersAreRefusedAndWhatTheyLeadToIsUntouched) {
  write_bootable_archive();
  const fs::path outside = scratch.root() / "Documents";
  struct Case {
    const char* name;
    fs::path link;
  };
  const Case cases[] = {
      {"runtime folder", runtime()},
      {"payloads folder", payloads()},
      {"resource payload folder", payloads() / ("bundled-" + fingerprint())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch.data_root());
    fs::remove_all(outside);
    marrowby::testing::write_bytes(outside / "active-payload-version", "mine\n");
    marrowby::testing::write_bytes(outside / "thesis.txt", "chapter 1");
    marrowby::testing::write_bytes(outside / "payloads" / "1.0.0" / "thesis.txt", "chapter 2");
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(outside, c.link);
    const auto before = testkit::folder_tree(outside);

    auto st = ensure_runtime_ready(config, store, events);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, c.link.string() +
                                   " is a symbolic link: the runtime payload is written only inside the data root's "
                                   "own folders. Remove the link to continue.");
    EXPECT_EQ(testkit::folder_tree(outside), before);
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_FALSE(config.first_run_complete);
  }
}

// The active payload's venv, or its pyvenv.cfg, is also a folder or file of
// the user's: the preparation refuses before it writes, and the user's files
// stay byte for byte. (A pyvenv.cfg that is a symbolic link is never written
// through: PlantedLinksNeverRedirectThePreparationsWrites.)
TEST_F(BootstrapTest, ALinkedVenvOrAPyvenvCfgWithAnotherNameIsRefusedBeforeItIsWritten) {
  const fs::path outside = scratch.root() / "Documents";
  const fs::path d = payloads() / "1.0.0";
  const fs::path cfg = d / "venv" / "pyvenv.cfg";
  struct Case {
    const char* name;
    std::function<void()> link;
    std::string expected;
  };
  const Case cases[] = {
      {"venv a link to a folder of the user's",
       [&] {
         fs::create_directories(d);
         fs::create_directory_symlink(outside / "env", d / "venv");
       },
       (d / "venv").string() +
           " is a symbolic link: the runtime payload is written only inside the data root's own folders. Remove the "
           "link to continue."},
      {"pyvenv.cfg another name of a file of the user's",
       [&] {
         fs::create_directories(d / "venv");
         fs::create_hard_link(outside / "env" / "pyvenv.cfg", cfg);
       },
       "Failed to rewrite " + cfg.string() +
           ": it has another name (a hard link), which would change with it. Remove the other name to continue."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch.data_root());
    fs::remove_all(outside);
    config.first_run_complete = false;
    // A home line the rewrite would change.
    marrowby::testing::write_bytes(outside / "env" / "pyvenv.cfg",
                                   "home = /usr/local/python\r\ninclude-system-site-packages = false");
    marrowby::testing::write_bytes(outside / "env" / "bin" / "python", "#!/bin/sh\n");
    make_bootable(d);
    fs::create_directories(d / "python-home");
    set_pointer("1.0.0\n");
    c.link();
    const auto before = testkit::folder_tree(outside);

    auto st = ensure_runtime_ready(config, store, events);
    EXPECT_EQ(st ? std::string("a success") : st.error().text, c.expected);
    EXPECT_EQ(testkit::folder_tree(outside), before);
    EXPECT_FALSE(config.first_run_complete);
  }

  // A pyvenv.cfg with another name that needs no change is not written, and
  // so not refused.
  const std::string right = "home = " + (d / "python-home").string() + "\n";
  marrowby::testing::write_bytes(outside / "env" / "pyvenv.cfg", right);
  ASSERT_TRUE(ensure_runtime_ready(config, store, events).has_value());
  EXPECT_EQ(marrowby::testing::read_bytes(outside / "env" / "pyvenv.cfg"), right);
  EXPECT_EQ(fs::hard_link_count(cfg), 2u);
}

TEST_F(BootstrapTest, PreparationTiesTheActivePayloadsVenvToItsPythonHome) {
  fs::path d = payloads() / "1.0.0";
  make_bootable(d);
  fs::create_directories(d / "python-home");
  marrowby::testing::write_bytes(d / "venv/pyvenv.cfg", "home = /elsewhere\nversion = 3.11.2\n");
  set_pointer("1.0.0\n");
  ASSERT_TRUE(ensure_runtime_ready(config, store, events).has_value());
  EXPECT_EQ(marrowby::testing::read_bytes(d / "venv/pyvenv.cfg"),
            "home = " + (d / "python-home").string() + "\nversion = 3.11.2\n");
}

struct PyvenvCase {
  const char* name;
  bool python_home;
  std::string before;  // "{home}" stands for the python-home path
  std::string after;   // equal to `before` when the file must stay byte for byte
  const char* error_prefix = nullptr;
};

class RewritePyvenvHome : public BootstrapTest, public ::testing::WithParamInterface<PyvenvCase> {};

TEST_P(RewritePyvenvHome, RewritesOnlyChangedHomeLines) {
  const auto& c = GetParam();
  fs::path d = scratch.root() / "payload";
  if (c.python_home) fs::create_directories(d / "python-home");
  auto fill = [&](std::string s) {
    for (auto pos = s.find("{home}"); pos != std::string::npos; pos = s.find("{home}")) {
      s.replace(pos, 6, (d / "python-home").string());
    }
    return s;
  };
  fs::path cfg = d / "venv/pyvenv.cfg";
  marrowby::testing::write_bytes(cfg, fill(c.before));
  set_mtime(cfg, 1600000000);
  auto st = rewrite_pyvenv_home(*env, d);
  if (c.error_prefix != nullptr) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), std::string(c.error_prefix) + cfg.string() + ": stream did not contain valid UTF-8");
    return;
  }
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(marrowby::testing::read_bytes(cfg), fill(c.after));
  if (c.before == c.after) {
    EXPECT_EQ(fs::last_write_time(cfg),
              std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1600000000))));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RewritePyvenvHome,
    ::testing::Values(PyvenvCase{"AlreadyRightStaysByteForByte", true, "home = {home}\r\ninclude = false",
                                 "home = {home}\r\ninclude = false"},
                      PyvenvCase{"OtherHomeIsRewrittenWithLineFeeds", true, "home = C:\\x\r\ninclude = false",
                                 "home = {home}\ninclude = false\n"},
                      PyvenvCase{"EveryHomeLineButNotTheUnspacedOne", true, "home = /a\nhome=/b\nhome = /c\n",
                                 "home = {home}\nhome=/b\nhome = {home}\n"},
                      PyvenvCase{"WithoutPythonHomeTheFileIsNotEvenRead", false, "home = /a\n\xff", "home = /a\n\xff"},
                      PyvenvCase{"NotUtf8", true, "home = /a\n\xff", "", "Failed to read "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace marrowby::bootstrap
