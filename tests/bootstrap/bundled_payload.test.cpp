/*
 * Tests of the bundled-payload start-up. keep_current_payload decides whether an active downloaded
 * payload outranks the archive shipped in the resource folder. activate_bundled_payload rewrites
 * the pointer file and prunes every other payload folder. install_bundled_payload hashes the
 * archive, extracts it into a staging folder, marks it ready and then activates it, reporting
 * progress as startup-step events. Every test runs on a BootstrapTest scratch root whose FakeEnv
 * can refuse chosen reads or writes, so each failure path can be reached without a real broken
 * disk.
 */
#include "bootstrap/bundled_payload.h"

#include <functional>
#include <memory>
#include <thread>

#include "bootstrap_fixture.h"
#include "runtime_layout/runtime_layout.h"

namespace marrowby::bootstrap {
namespace {

using testing::BootstrapTest;
using testing::TarEntry;
namespace fs = std::filesystem;

// Compact JSON exactly as step_events() dumps it. A finished extraction emits this event and then
// kDoneEvent; a failed one emits only this one.
const std::string kActiveEvent = R"({"step":"extracting-payload","status":"active"})";
const std::string kDoneEvent = R"({"step":"extracting-payload","status":"done"})";

// ---------------------------------------------------------------------------
// Keep-current decision

struct KeepCase {
  // Used as the generated test's name suffix.
  const char* name;
  // When false, the manifest URL is removed and the base URL is set to a single space. The first
  // table row shows that this counts as not configured.
  bool updater_configured;
  // Id written to the pointer file, with a folder of the same name. nullopt leaves both the
  // pointer and the folder unwritten.
  std::optional<std::string> active;
  // Whether the active folder gets the package.json and python files that make_bootable writes.
  bool bootable;
  int archive_vs_folder;  // for an active id equal to the shell's: +1 archive newer, -1 older
  bool expected;
};

// The shared fixture, driven by the KeepCase table below.
class KeepCurrentPayload : public BootstrapTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeepCurrentPayload, Decides) {
  const auto& c = GetParam();
  if (!c.updater_configured) {
    env->unset_var("MARROWBY_RUNTIME_UPDATE_MANIFEST_URL");
    env->set_var("MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL", " ");
  }
  write_bootable_archive();
  if (c.active) {
    // Written with the trailing newline that activation itself writes.
    set_pointer(*c.active + "\n");
    fs::create_directories(payloads() / *c.active);
    if (c.bootable) make_bootable(payloads() / *c.active);
    // The folder is stamped at 1800000000 s. The archive is stamped 100 s later for +1, or 1000 s
    // earlier otherwise, which the table uses only for ids equal to the shell's.
    set_mtime(payloads() / *c.active, 1800000000);
    set_mtime(archive(), c.archive_vs_folder > 0 ? 1800000100 : 1799999000);
  }
  EXPECT_EQ(keep_current_payload(*env, config, archive()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, KeepCurrentPayload,
                         ::testing::Values(KeepCase{"UpdaterNotConfigured", false, "1.0.0", true, -1, false},
                                           KeepCase{"NothingActive", true, std::nullopt, true, -1, false},
                                           KeepCase{"ResourcePayloadActive", true, "bundled-abc", true, -1, false},
                                           KeepCase{"NoVersionBootable", true, "latest", true, -1, true},
                                           KeepCase{"NoVersionNotBootable", true, "latest", false, -1, false},
                                           KeepCase{"OlderThanShell", true, "0.2.8", true, -1, false},
                                           KeepCase{"NewerBootable", true, "1.0.0", true, -1, true},
                                           KeepCase{"NewerNotBootable", true, "1.0.0", false, -1, false},
                                           KeepCase{"SameArchiveNewer", true, "0.2.9", true, +1, false},
                                           KeepCase{"SameArchiveOlder", true, "0.2.9", true, -1, true},
                                           KeepCase{"SameWithBuildMetadataOrdersAfter", true, "0.2.9+1", true, +1,
                                                    true},
                                           KeepCase{"PreReleaseOrdersBefore", true, "0.2.9-rc.1", true, -1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Activation

TEST_F(BootstrapTest, ActivationKeepingCurrentChangesNothing) {
  // The last argument true asks activation to keep the current payload. Neither the pointer nor
  // any folder may change, not even the leftover staging folder.
  make_bootable(payloads() / "1.0.0");
  fs::create_directories(payloads() / ".staging-x");
  set_pointer("1.0.0\n");
  ASSERT_TRUE(activate_bundled_payload(*env, config, "bundled-abc", true).has_value());
  EXPECT_EQ(pointer(), "1.0.0\n");
  EXPECT_EQ(payload_folders(), (std::vector<std::string>{".staging-x", "1.0.0"}));
}

TEST_F(BootstrapTest, ActivationSwitchesThePointerAndPrunesEverythingElse) {
  make_bootable(payloads() / "1.0.0");
  make_bootable(payloads() / "1.1.0");
  // Left by a process that has ended: 999999999 is above any process id.
  fs::create_directories(payloads() / ".staging-1.2.0-999999999-0");
  make_bootable(payloads() / "bundled-abc");
  set_pointer("1.1.0\n");
  // A link planted where an older build kept its fixed temporary name leads
  // nowhere now: the pointer is replaced through a fresh, unique file.
  marrowby::testing::write_bytes(runtime() / "elsewhere", "untouched");
  // A link at the old fixed temporary name. If the pointer were written through it, "elsewhere"
  // would change.
  fs::create_symlink(runtime() / "elsewhere", runtime() / "active-payload-version.tmp");
  ASSERT_TRUE(activate_bundled_payload(*env, config, "bundled-abc", false).has_value());
  EXPECT_EQ(pointer(), "bundled-abc\n");
  EXPECT_EQ(marrowby::testing::read_bytes(runtime() / "elsewhere"), "untouched");
  // No uniquely named temporary pointer file remains after a successful activation.
  for (const auto& e : fs::directory_iterator(runtime()))
    EXPECT_EQ(e.path().filename().string().find("active-payload-version.tmp-"), std::string::npos) << e.path();
  // The previously active 1.1.0, the older 1.0.0 and the dead staging folder are all pruned.
  EXPECT_EQ(payload_folders(), (std::vector<std::string>{"bundled-abc"}));
}

// Each step names its own failure; the previous pointer stays in force.
TEST_F(BootstrapTest, ActivationFailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string expected;
  };
  // The pointer that each case expects to survive its failed activation.
  const fs::path pointer_path = runtime() / "active-payload-version";
  const std::vector<Case> cases = {
      {"the runtime folder blocked by a file",
       [&] {
         fs::remove_all(runtime());
         // With a regular file at the runtime path, creating the folder fails with EEXIST.
         marrowby::testing::write_bytes(runtime(), "x");
       },
       "Failed to create runtime dir: File exists (os error 17)"},
      {"the temporary file cannot be written",
       [&] { env->fail_writes_to(pointer_path, "No space left on device (os error 28)"); },
       "Failed to write bundled payload pointer: No space left on device (os error 28)"},
      // A folder in the pointer's place: the real rename over it fails.
      {"the rename fails",
       [&] {
         // The pointer becomes a non-empty folder, so renaming the new file over it fails with
         // EISDIR.
         fs::remove(pointer_path);
         marrowby::testing::write_bytes(pointer_path / "inside", "x");
       },
       "Failed to activate bundled payload: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh runtime folder holding only 1.0.0 and its pointer.
    fs::remove_all(runtime());
    make_bootable(payloads() / "1.0.0");
    set_pointer("1.0.0\n");
    // Without this, an injected failure from an earlier case would still be in force.
    env->clear_failures();
    c.setup();
    auto activated = activate_bundled_payload(*env, config, "bundled-abc", false);
    ASSERT_FALSE(activated.has_value());
    EXPECT_EQ(activated.error(), c.expected);
    // Only the write-failure case leaves a regular file here. In the other cases the path is
    // missing or is a folder.
    if (fs::is_regular_file(pointer_path)) {
      EXPECT_EQ(pointer(), "1.0.0\n");
    }
  }
  // Checked on the last case's state: a failed activation prunes nothing.
  EXPECT_TRUE(fs::is_directory(payloads() / "1.0.0")) << "nothing was pruned";
}

// ---------------------------------------------------------------------------
// Installation

TEST_F(BootstrapTest, FirstInstallExtractsMarksAndActivates) {
  // The setuid file (04755), the read-only folder (0500) and the world-writable entries (0777)
  // test how modes are normalised on extraction.
  write_bootable_archive({TarEntry::file("bin/tool", "x", 04755), TarEntry::dir("ro", 0500),
                          TarEntry::file("ro/inside", "y"), TarEntry::dir("open", 0777),
                          TarEntry::file("open/run.sh", "#!/bin/sh\n", 0777)});
  auto fp = bundled_payload_fingerprint(*env, archive());
  ASSERT_TRUE(fp.has_value());
  // The fingerprint is a 64-character string. The installed folder is named "bundled-" plus it.
  ASSERT_EQ(fp->size(), 64u);
  std::string id = "bundled-" + *fp;

  ASSERT_TRUE(install_bundled_payload(*env, events, config).has_value());
  EXPECT_EQ(step_events(), (std::vector<std::string>{kActiveEvent, kDoneEvent}));
  fs::path target = payloads() / id;
  // The fingerprint is stored with a newline. The ready marker holds "1". Both are written into
  // the installed folder itself.
  EXPECT_EQ(marrowby::testing::read_bytes(target / "payload.fingerprint"), *fp + "\n");
  EXPECT_EQ(marrowby::testing::read_bytes(target / ".payload-ready"), "1");
  EXPECT_EQ(pointer(), id + "\n");
  EXPECT_EQ(payload_folders(), std::vector<std::string>{id});
  EXPECT_TRUE(runtime_layout::is_bootable_runtime(*env, target));
  // The setuid bit is dropped: 04755 lands as 0755.
  EXPECT_EQ(fs::status(target / "bin/tool").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(fs::status(target / "workspace/.venv/bin/python").permissions() & fs::perms::mask, fs::perms(0755));
  // Owner write is added to a read-only folder: 0500 becomes 0700.
  EXPECT_EQ(fs::status(target / "ro").permissions() & fs::perms::mask, fs::perms(0700));
  // Nothing of the payload is writable by group or others, whatever the archive says.
  EXPECT_EQ(fs::status(target / "open").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(fs::status(target / "open/run.sh").permissions() & fs::perms::mask, fs::perms(0755));
}

TEST_F(BootstrapTest, SecondStartReusesTheInstalledFolderAndActivatesAgain) {
  write_bootable_archive();
  ASSERT_TRUE(install_bundled_payload(*env, events, config).has_value());
  std::string id = "bundled-" + fingerprint();
  // This marker survives the second start only if the folder is reused rather than extracted
  // again.
  marrowby::testing::write_bytes(payloads() / id / "workspace/marker", "kept");
  // A different active payload, which the second start must replace and prune.
  make_bootable(payloads() / "0.1.0");
  set_pointer("0.1.0\n");

  ASSERT_TRUE(install_bundled_payload(*env, events, config).has_value());
  EXPECT_EQ(step_events().size(), 2u);  // none this time
  EXPECT_EQ(marrowby::testing::read_bytes(payloads() / id / "workspace/marker"), "kept");
  EXPECT_EQ(pointer(), id + "\n");
  EXPECT_EQ(payload_folders(), std::vector<std::string>{id});
}

TEST_F(BootstrapTest, FolderWithoutFingerprintIsExtractedAgain) {
  write_bootable_archive();
  std::string id = "bundled-" + fingerprint();
  // A ready marker alone is not trusted. With no fingerprint file the folder is rebuilt, and the
  // stale file disappears with it.
  marrowby::testing::write_bytes(payloads() / id / ".payload-ready", "1");
  marrowby::testing::write_bytes(payloads() / id / "stale", "x");
  ASSERT_TRUE(install_bundled_payload(*env, events, config).has_value());
  EXPECT_EQ(step_events(), (std::vector<std::string>{kActiveEvent, kDoneEvent}));
  EXPECT_FALSE(fs::exists(payloads() / id / "stale"));
  EXPECT_TRUE(fs::exists(payloads() / id / "payload.fingerprint"));
}

TEST_F(BootstrapTest, NewerDownloadedPayloadStaysActive) {
  // 1.0.0 is newer than the shell and bootable. The archive is still extracted, but the pointer
  // stays and both folders are kept.
  make_bootable(payloads() / "1.0.0");
  set_pointer("1.0.0\n");
  write_bootable_archive();
  ASSERT_TRUE(install_bundled_payload(*env, events, config).has_value());
  EXPECT_EQ(step_events(), (std::vector<std::string>{kActiveEvent, kDoneEvent}));
  EXPECT_EQ(pointer(), "1.0.0\n");
  EXPECT_EQ(payload_folders(), (std::vector<std::string>{"1.0.0", "bundled-" + fingerprint()}));
}

TEST_F(BootstrapTest, MissingArchiveOrResourceFolder) {
  ASSERT_TRUE(install_bundled_payload(*env, events, config).has_value());  // no payload.tar.gz: nothing to do
  EXPECT_TRUE(step_events().empty());
  EXPECT_FALSE(fs::exists(payloads()));

  // Neither the variable nor a folder beside the executable or under its prefix.
  env->set_var(std::string(platform::kResourceDirEnv), "");
  env->set_executable_path(scratch.root() / "prefix" / "bin" / "marrowby-desktop");
  auto st = install_bundled_payload(*env, events, config);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text.starts_with("No resource dir: ")) << st.error().text;
  EXPECT_EQ(st.error().kind, shell_events::StartFailureKind::kServiceStart);
}

TEST_F(BootstrapTest, UnwritableEntryIsRetriedOnceThenFails) {
  // "a" is extracted as a file, so "a/b" cannot get its parent folder. The failure is retried
  // once.
  write_bootable_archive({TarEntry::file("a", "x"), TarEntry::file("a/b", "y")});
  ::testing::internal::CaptureStderr();
  auto st = install_bundled_payload(*env, events, config);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.has_value());
  const std::string& text = st.error().text;
  EXPECT_TRUE(text.starts_with("Failed to extract: a/b: ")) << text;

  std::string fp = fingerprint();
  // The installation's staging folder is ".staging-", the fingerprint, "-", and this process's id,
  // which is read from the /proc/self link.
  fs::path staging = payloads() / (".staging-" + fp + "-" + fs::read_symlink("/proc/self").filename().string());
  std::string failed1 = "[bootstrap] extract_payload_failed attempt=1 runtime_dir=" + staging.string() +
                        " retryable=true error=" + text + "\n";
  std::string retry = "[bootstrap] extract_payload retry attempt=2 runtime_dir=" + staging.string() + "\n";
  std::string failed2 = "[bootstrap] extract_payload_failed attempt=2 runtime_dir=" + staging.string() +
                        " retryable=true error=" + text + "\n";
  // The exact stderr log: failure of attempt 1, the retry notice, then failure of attempt 2, all
  // flagged retryable.
  EXPECT_EQ(err, failed1 + retry + failed2);
  // After the final failure the staging folder is removed. No pointer is written and no done event
  // is emitted.
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(step_events(), std::vector<std::string>{kActiveEvent});
  EXPECT_FALSE(fs::exists(runtime() / "active-payload-version"));
}

// Whether a failed extraction is tried again, and the stage of the failed
// start it makes, follow from what failed: an entry that could not be
// unpacked, or the archive's stream itself.
struct ExtractionFailureCase {
  const char* name;
  // Lays out the archive and any injected failures on the fixture before installation.
  std::function<void(BootstrapTest&)> arrange;
  // Compared with starts_with. An empty prefix accepts any text.
  const char* text_prefix;
  // Whether a second attempt is expected in the stderr log.
  bool retried;
  shell_events::StartFailureKind kind;
};

class ExtractionFailure : public BootstrapTest, public ::testing::WithParamInterface<ExtractionFailureCase> {};

TEST_P(ExtractionFailure, RetryAndKindFollowWhatFailed) {
  const auto& c = GetParam();
  c.arrange(*this);
  ::testing::internal::CaptureStderr();
  auto st = install_bundled_payload(*env, events, config);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text.starts_with(c.text_prefix)) << st.error().text;
  EXPECT_EQ(st.error().kind, c.kind);
  // The retry notice appears exactly when the case expects a retry.
  EXPECT_EQ(err.find("retry attempt=2") != std::string::npos, c.retried) << err;
  // Each logged failure states retryable=true or retryable=false, matching the case.
  EXPECT_EQ(err.find(c.retried ? " retryable=true " : " retryable=false ") != std::string::npos, true) << err;
  // Not even the staging folder or a partial install remains after the failure.
  EXPECT_EQ(payload_folders(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(runtime() / "active-payload-version"));
}

// Failures of individual entries, including refused '..' steps, are retried and reported as
// kRuntimePrepare. A stream that is not gzip is not retried and is reported as kServiceStart, with
// the reader's text unprefixed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractionFailure,
    ::testing::Values(
        ExtractionFailureCase{"EntryBlockedByAFile",
                              [](BootstrapTest& t) {
                                t.write_bootable_archive({TarEntry::file("a", "x"), TarEntry::file("a/b", "y")});
                              },
                              "Failed to extract: a/b: ", true, shell_events::StartFailureKind::kRuntimePrepare},
        ExtractionFailureCase{"DiskRefusesAWrite",
                              [](BootstrapTest& t) {
                                t.write_bootable_archive({TarEntry::file("data/big.bin", "contents")});
                                // The predicate form refuses every write whose file is named
                                // big.bin, on both attempts.
                                t.env->fail_writes_to([](const fs::path& p) { return p.filename() == "big.bin"; },
                                                      "No space left on device (os error 28)");
                              },
                              "Failed to extract: data/big.bin: No space left on device (os error 28)", true,
                              shell_events::StartFailureKind::kRuntimePrepare},
        ExtractionFailureCase{"ParentStepIsRefused",
                              [](BootstrapTest& t) { t.write_bootable_archive({TarEntry::file("a/../b", "x")}); },
                              "Failed to extract: a/../b: Payload path may not contain '..'", true,
                              shell_events::StartFailureKind::kRuntimePrepare},
        // The tar reader's own text, passed on unchanged.
        ExtractionFailureCase{
            "NotAGzipStream",
            [](BootstrapTest& t) { marrowby::testing::write_bytes(t.archive(), "this is not a gzip stream at all"); },
            "", false, shell_events::StartFailureKind::kServiceStart}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BootstrapTest, WriteRefusedOnceSucceedsOnTheSecondAttempt) {
  write_bootable_archive({TarEntry::file("data/big.bin", "contents")});
  // Shared, so that the copies of the lambda count down one value. First match: 1 > 0 refuses and
  // leaves 0. Every later match sees 0 or less and is allowed.
  auto refusals = std::make_shared<int>(1);
  env->fail_writes_to([refusals](const fs::path& p) { return p.filename() == "big.bin" && (*refusals)-- > 0; },
                      "No space left on device (os error 28)");
  ::testing::internal::CaptureStderr();
  auto st = install_bundled_payload(*env, events, config);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.has_value()) << st.error().text;
  // The first attempt failed, and the second attempt installed the payload fully.
  EXPECT_NE(err.find("retry attempt=2"), std::string::npos) << err;
  std::string id = "bundled-" + fingerprint();
  EXPECT_EQ(pointer(), id + "\n");
  EXPECT_EQ(marrowby::testing::read_bytes(payloads() / id / "data/big.bin"), "contents");
  EXPECT_EQ(step_events(), (std::vector<std::string>{kActiveEvent, kDoneEvent}));
}

// ---------------------------------------------------------------------------
// The archive stamp: a start on an unchanged archive does not read it.

TEST_F(BootstrapTest, UnchangedArchiveIsNotHashedAgain) {
  write_bootable_archive();
  // Makes the archive's last change older than anything written afterwards, including the stamp
  // the installation records.
  wait_for_file_clock_past(archive());
  ASSERT_TRUE(install_bundled_payload(*env, events, config).has_value());
  std::string id = "bundled-" + fingerprint();

  // Any read of the archive now fails. The second start therefore succeeds only if it trusts the
  // stamp instead of hashing.
  env->fail_reads_of(archive(), "Permission denied (os error 13)");
  // A different pointer shows that activation still runs when hashing is skipped.
  set_pointer("0.1.0\n");
  auto st = install_bundled_payload(*env, events, config);
  ASSERT_TRUE(st.has_value()) << st.error().text;
  EXPECT_EQ(pointer(), id + "\n");
  EXPECT_EQ(step_events().size(), 2u);  // the first installation's only
}

TEST_F(BootstrapTest, ArchiveChangedInPlaceIsHashedAgain) {
  // The same filler and the equal-length "one" and "two" make the two gzip streams come out the
  // same size. The assert below confirms it.
  const std::string filler(4000, 'f');
  write_bootable_archive({TarEntry::file("version", "one"), TarEntry::file("filler", filler)});
  wait_for_file_clock_past(archive());
  ASSERT_TRUE(install_bundled_payload(*env, events, config).has_value());
  const std::string first = "bundled-" + fingerprint();
  const auto before = env->file_info(archive()).value();

  // Other contents of the same size in the same file, its time put back.
  wait_for_file_clock_past(runtime() / ".payload-archive-stamp");
  std::string bytes = marrowby::testing::read_bytes(archive());
  std::string other = marrowby::testing::gzip_bytes(
      marrowby::testing::tar_bytes({TarEntry::file("workspace/package.json", "{}"),
                                    TarEntry::file("workspace/.venv/bin/python", "#!/bin/sh\n", 0755),
                                    TarEntry::file("version", "two"), TarEntry::file("filler", filler)}));
  ASSERT_EQ(other.size(), bytes.size());
  ASSERT_NE(other, bytes);
  {
    // Truncating and appending to the same file keeps its inode, unlike replacing the file.
    auto file = env->open_for_writing(archive(), platform::WriteMode::kTruncate).value();
    ASSERT_TRUE(file->append(other).has_value());
    ASSERT_TRUE(file->close().has_value());
  }
  // The modification time is put back, so inode, size and mtime all match the stamp. Only the
  // change time differs.
  ASSERT_TRUE(env->set_modified(archive(), before.modified).has_value());
  const auto after = env->file_info(archive()).value();
  ASSERT_EQ(after.inode, before.inode);
  ASSERT_EQ(after.size, before.size);
  ASSERT_EQ(after.modified, before.modified);

  ASSERT_TRUE(install_bundled_payload(*env, events, config).has_value());
  const std::string second = "bundled-" + fingerprint();
  // The rewrite was detected and the archive was hashed again under a new id. The old folder was
  // pruned.
  ASSERT_NE(second, first);
  EXPECT_EQ(pointer(), second + "\n");
  EXPECT_EQ(payload_folders(), std::vector<std::string>{second});
  EXPECT_EQ(marrowby::testing::read_bytes(payloads() / second / "version"), "two");
}

struct HostileCase {
  const char* name;
  std::vector<TarEntry> entries;
  // When set, this exact error text is expected.
  const char* error;  // nullptr: the installation succeeds
};

class HostileArchive : public BootstrapTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileArchive, NothingLandsOutsideTheStagingFolder) {
  // The payload of an earlier archive is installed and active.
  const std::string earlier = "bundled-earlier";
  // An installed, marked and active earlier payload, which a refused archive must leave working.
  make_bootable(payloads() / earlier);
  marrowby::testing::write_bytes(payloads() / earlier / "payload.fingerprint", "earlier\n");
  marrowby::testing::write_bytes(payloads() / earlier / ".payload-ready", "1");
  set_pointer(earlier + "\n");

  // The folder that escaping links and paths aim at. It must stay empty.
  fs::create_directories(scratch.root() / "outside");
  write_bootable_archive(GetParam().entries);
  ::testing::internal::CaptureStderr();
  auto st = install_bundled_payload(*env, events, config);
  ::testing::internal::GetCapturedStderr();
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(st.has_value()) << st.error().text;
    // Successful cases activate the new payload.
    EXPECT_EQ(pointer(), "bundled-" + fingerprint() + "\n");
  } else {
    // A refused entry fails the installation: the payload that works stays
    // active and installed, and nothing of the new one is left.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, GetParam().error);
    EXPECT_EQ(pointer(), earlier + "\n");
    EXPECT_EQ(payload_folders(), std::vector<std::string>{earlier});
    EXPECT_TRUE(runtime_layout::is_bootable_runtime(*env, payloads() / earlier));
  }
  // The data root lies at <root>/data/marrowby-desktop: nothing may appear
  // beside it or in the folder that ".." steps and links aim at.
  EXPECT_TRUE(fs::is_empty(scratch.root() / "outside"));
  EXPECT_FALSE(fs::exists(scratch.root() / "evil"));
  EXPECT_FALSE(fs::exists(scratch.data_root() / "evil"));
}

// Rows cover '..' steps at the start or inside a path, which are refused. An absolute path is
// extracted inside the payload folder. Links inside the folder are kept. Fifos and devices are
// refused. A symlink escaping by steps or by an absolute target is refused. "up" resolves through
// "here" to the payload folder's parent and is refused. A hard link outside is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileArchive,
    ::testing::Values(
        HostileCase{"ParentStepsAreRefused",
                    {TarEntry::file("../../../../../evil", "x")},
                    "Failed to extract: ../../../../../evil: Payload path may not contain '..'"},
        HostileCase{"ParentStepsInsideAPathAreRefused",
                    {TarEntry::file("ok", "x"), TarEntry::file("a/../../../../../../evil", "x")},
                    "Failed to extract: a/../../../../../../evil: Payload path may not contain '..'"},
        HostileCase{"AbsolutePathLandsInside", {TarEntry::file("/abs/file", "x")}, nullptr},
        HostileCase{"LinkInsideIsKept",
                    {TarEntry::file("lib/libx.so.1", "x"), TarEntry::symlink("lib/libx.so", "libx.so.1"),
                     TarEntry::hardlink("lib/copy", "lib/libx.so.1")},
                    nullptr},
        HostileCase{"FifoIsRefused",
                    {TarEntry::fifo("pipe")},
                    "Failed to extract: Unsupported entry type in payload archive pipe: Fifo"},
        HostileCase{"DeviceIsRefused",
                    {TarEntry::char_device("dev/tty")},
                    "Failed to extract: Unsupported entry type in payload archive dev/tty: Char"},
        HostileCase{"LinkLeavingByParentSteps",
                    {TarEntry::symlink("lnk", "../../../../../outside")},
                    "Failed to extract: symbolic link lnk points outside the payload folder (../../../../../outside)"},
        HostileCase{"AbsoluteLinkTarget",
                    {TarEntry::symlink("lnk", "/etc")},
                    "Failed to extract: symbolic link lnk points outside the payload folder (/etc)"},
        HostileCase{"LinkLeavingThroughAnotherLink",
                    {TarEntry::symlink("here", "."), TarEntry::symlink("up", "here/..")},
                    "Failed to extract: symbolic link up points outside the payload folder (here/..)"},
        HostileCase{"HardLinkOutside",
                    {TarEntry::hardlink("h", "../../../../../outside/x")},
                    "Failed to extract: hard link h points outside the payload folder (../../../../../outside/x)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BootstrapTest, FilesAreNeverWrittenThroughALink) {
  // "lnk" points at a folder inside the payload. Writing "lnk/f" would still go through a link, so
  // the entry is refused with "cannot create folder".
  write_bootable_archive({TarEntry::dir("real"), TarEntry::symlink("lnk", "real"), TarEntry::file("lnk/f", "x")});
  ::testing::internal::CaptureStderr();
  auto st = install_bundled_payload(*env, events, config);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text.starts_with("Failed to extract: lnk/f: cannot create folder ")) << st.error().text;
}

// Services are started beside the installation: the archive must not leak
// into them.
TEST_F(BootstrapTest, FingerprintReadsTheArchiveClosedOnExec) {
  // A 1 MiB random file. HeldReadEnv pauses the fingerprint's read while the descriptor is still
  // open, so it can be inspected.
  std::string bytes = marrowby::testing::random_bytes(1 << 20);
  marrowby::testing::write_bytes(archive(), bytes);
  marrowby::testing::HeldReadEnv held(archive(), 300000);
  Result<std::string> fingerprint;
  std::thread hashing([&] { fingerprint = bundled_payload_fingerprint(held, archive()); });
  // Blocks until the hashing thread is inside the held read. The descriptors are then listed while
  // the archive is open.
  const bool reached = held.wait_until_held();
  auto open = marrowby::testing::descriptors_open_on(archive());
  // The read is released before the join, so the hashing thread can finish.
  held.release();
  hashing.join();
  // Asserted only after the join. Returning early with a joinable std::thread would call
  // std::terminate.
  ASSERT_TRUE(reached);

  ASSERT_TRUE(fingerprint.has_value()) << fingerprint.error();
  EXPECT_EQ(*fingerprint, this->fingerprint());
  // Exactly one descriptor is open on the archive, and it is close-on-exec.
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0].close_on_exec);
}

TEST_F(BootstrapTest, ConcurrentInstallationsDoNotShareTheStagingFolder) {
  std::vector<TarEntry> many;
  // 200 files of 5000 bytes, so the two extractions take long enough to overlap.
  for (int i = 0; i < 200; ++i) many.push_back(TarEntry::file("data/f" + std::to_string(i), std::string(5000, 'x')));
  write_bootable_archive(many);
  PrepareStatus a, b;
  std::thread t1([&] { a = install_bundled_payload(*env, events, config); });
  std::thread t2([&] { b = install_bundled_payload(*env, events, config); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.has_value()) << a.error().text;
  ASSERT_TRUE(b.has_value()) << b.error().text;
  std::string id = "bundled-" + fingerprint();
  // Both threads succeed and one installed folder results. Neither staging folder remains.
  EXPECT_EQ(payload_folders(), std::vector<std::string>{id});
  // Across both installations only one active/done pair of events is emitted.
  EXPECT_EQ(step_events(), (std::vector<std::string>{kActiveEvent, kDoneEvent}));
  // All 200 files are present, so neither installation left a partial folder in place.
  EXPECT_EQ(std::distance(fs::directory_iterator(payloads() / id / "data"), fs::directory_iterator()), 200);
}

}  // namespace
}  // namespace marrowby::bootstrap
