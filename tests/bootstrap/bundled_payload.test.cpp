#include "bootstrap/bundled_payload.h"

#include <thread>

#include "bootstrap/runtime_layout.h"
#include "bootstrap_fixture.h"

namespace marrowby::bootstrap {
namespace {

using testing::BootstrapTest;
using testing::TarEntry;
namespace fs = std::filesystem;

const std::string kActiveEvent = R"({"step":"extracting-payload","status":"active"})";
const std::string kDoneEvent = R"({"step":"extracting-payload","status":"done"})";

// ---------------------------------------------------------------------------
// Keep-current decision

struct KeepCase {
  const char* name;
  bool updater_configured;
  std::optional<std::string> active;
  bool bootable;
  int archive_vs_folder;  // for an active id equal to the shell's: +1 archive newer, -1 older
  bool expected;
};

class KeepCurrentPayload : public BootstrapTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeepCurrentPayload, Decides) {
  const auto& c = GetParam();
  testing::ScopedEnv url("MARROWBY_RUNTIME_UPDATE_MANIFEST_URL",
                         c.updater_configured ? std::optional<std::string>("https://payloads.invalid/m.json")
                                              : std::nullopt);
  testing::ScopedEnv base("MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL",
                          c.updater_configured ? std::nullopt : std::optional<std::string>(" "));
  write_bootable_archive();
  if (c.active) {
    set_pointer(*c.active + "\n");
    fs::create_directories(payloads() / *c.active);
    if (c.bootable) make_bootable(payloads() / *c.active);
    set_mtime(payloads() / *c.active, 1800000000);
    set_mtime(archive(), c.archive_vs_folder > 0 ? 1800000100 : 1799999000);
  }
  EXPECT_EQ(keep_current_payload(config, archive()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeepCurrentPayload,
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
                      KeepCase{"SameWithBuildMetadataOrdersAfter", true, "0.2.9+1", true, +1, true},
                      KeepCase{"PreReleaseOrdersBefore", true, "0.2.9-rc.1", true, -1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Activation

TEST_F(BootstrapTest, ActivationKeepingCurrentChangesNothing) {
  make_bootable(payloads() / "1.0.0");
  fs::create_directories(payloads() / ".staging-x");
  set_pointer("1.0.0\n");
  ASSERT_TRUE(activate_bundled_payload(config, "bundled-abc", true).has_value());
  EXPECT_EQ(pointer(), "1.0.0\n");
  EXPECT_EQ(payload_folders(), (std::vector<std::string>{".staging-x", "1.0.0"}));
}

TEST_F(BootstrapTest, ActivationSwitchesThePointerAndPrunesEverythingElse) {
  make_bootable(payloads() / "1.0.0");
  make_bootable(payloads() / "1.1.0");
  fs::create_directories(payloads() / ".staging-1.2.0-5-0");
  make_bootable(payloads() / "bundled-abc");
  set_pointer("1.1.0\n");
  // A link planted where an older build kept its fixed temporary name leads
  // nowhere now: the pointer is replaced through a fresh, unique file.
  marrowby::testing::write_bytes(runtime() / "elsewhere", "untouched");
  fs::create_symlink(runtime() / "elsewhere", runtime() / "active-payload-version.tmp");
  ASSERT_TRUE(activate_bundled_payload(config, "bundled-abc", false).has_value());
  EXPECT_EQ(pointer(), "bundled-abc\n");
  EXPECT_EQ(marrowby::testing::read_bytes(runtime() / "elsewhere"), "untouched");
  for (const auto& e : fs::directory_iterator(runtime()))
    EXPECT_EQ(e.path().filename().string().find("active-payload-version.tmp-"), std::string::npos) << e.path();
  EXPECT_EQ(payload_folders(), (std::vector<std::string>{"bundled-abc"}));
}

// ---------------------------------------------------------------------------
// Installation

TEST_F(BootstrapTest, FirstInstallExtractsMarksAndActivates) {
  write_bootable_archive({TarEntry::file("bin/tool", "x", 04755), TarEntry::dir("ro", 0500),
                          TarEntry::file("ro/inside", "y"), TarEntry::dir("open", 0777),
                          TarEntry::file("open/run.sh", "#!/bin/sh\n", 0777)});
  auto fp = bundled_payload_fingerprint(archive());
  ASSERT_TRUE(fp.has_value());
  ASSERT_EQ(fp->size(), 64u);
  std::string id = "bundled-" + *fp;

  ASSERT_TRUE(install_bundled_payload(app, config).has_value());
  EXPECT_EQ(step_events(), (std::vector<std::string>{kActiveEvent, kDoneEvent}));
  fs::path target = payloads() / id;
  EXPECT_EQ(marrowby::testing::read_bytes(target / "payload.fingerprint"), *fp + "\n");
  EXPECT_EQ(marrowby::testing::read_bytes(target / ".payload-ready"), "1");
  EXPECT_EQ(pointer(), id + "\n");
  EXPECT_EQ(payload_folders(), std::vector<std::string>{id});
  EXPECT_TRUE(is_bootable_runtime(target));
  EXPECT_EQ(fs::status(target / "bin/tool").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(fs::status(target / "workspace/.venv/bin/python").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(fs::status(target / "ro").permissions() & fs::perms::mask, fs::perms(0700));
  // Nothing of the payload is writable by group or others, whatever the archive says.
  EXPECT_EQ(fs::status(target / "open").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(fs::status(target / "open/run.sh").permissions() & fs::perms::mask, fs::perms(0755));
}

TEST_F(BootstrapTest, SecondStartReusesTheInstalledFolderAndActivatesAgain) {
  write_bootable_archive();
  ASSERT_TRUE(install_bundled_payload(app, config).has_value());
  std::string id = "bundled-" + *bundled_payload_fingerprint(archive());
  marrowby::testing::write_bytes(payloads() / id / "workspace/marker", "kept");
  make_bootable(payloads() / "0.1.0");
  set_pointer("0.1.0\n");

  ASSERT_TRUE(install_bundled_payload(app, config).has_value());
  EXPECT_EQ(step_events().size(), 2u);  // none this time
  EXPECT_EQ(marrowby::testing::read_bytes(payloads() / id / "workspace/marker"), "kept");
  EXPECT_EQ(pointer(), id + "\n");
  EXPECT_EQ(payload_folders(), std::vector<std::string>{id});
}

TEST_F(BootstrapTest, FolderWithoutFingerprintIsExtractedAgain) {
  write_bootable_archive();
  std::string id = "bundled-" + *bundled_payload_fingerprint(archive());
  marrowby::testing::write_bytes(payloads() / id / ".payload-ready", "1");
  marrowby::testing::write_bytes(payloads() / id / "stale", "x");
  ASSERT_TRUE(install_bundled_payload(app, config).has_value());
  EXPECT_EQ(step_events(), (std::vector<std::string>{kActiveEvent, kDoneEvent}));
  EXPECT_FALSE(fs::exists(payloads() / id / "stale"));
  EXPECT_TRUE(fs::exists(payloads() / id / "payload.fingerprint"));
}

TEST_F(BootstrapTest, NewerDownloadedPayloadStaysActive) {
  make_bootable(payloads() / "1.0.0");
  set_pointer("1.0.0\n");
  write_bootable_archive();
  ASSERT_TRUE(install_bundled_payload(app, config).has_value());
  EXPECT_EQ(step_events(), (std::vector<std::string>{kActiveEvent, kDoneEvent}));
  EXPECT_EQ(pointer(), "1.0.0\n");
  EXPECT_EQ(payload_folders(), (std::vector<std::string>{"1.0.0", "bundled-" + *bundled_payload_fingerprint(archive())}));
}

TEST_F(BootstrapTest, MissingArchiveOrResourceFolder) {
  ASSERT_TRUE(install_bundled_payload(app, config).has_value());  // no payload.tar.gz: nothing to do
  EXPECT_TRUE(step_events().empty());
  EXPECT_FALSE(fs::exists(payloads()));

  testing::ScopedEnv none(std::string(platform::kResourceDirEnv), "");
  auto st = install_bundled_payload(app, config);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().starts_with("No resource dir: ")) << st.error();
}

TEST_F(BootstrapTest, UnwritableEntryIsRetriedOnceThenFails) {
  write_bootable_archive({TarEntry::file("a", "x"), TarEntry::file("a/b", "y")});
  ::testing::internal::CaptureStderr();
  auto st = install_bundled_payload(app, config);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().starts_with("Failed to extract: a/b: ")) << st.error();

  std::string fp = *bundled_payload_fingerprint(archive());
  fs::path staging = payloads() / (".staging-" + fp + "-" + fs::read_symlink("/proc/self").filename().string());
  std::string failed1 = "[bootstrap] extract_payload_failed attempt=1 runtime_dir=" + staging.string() +
                        " retryable=true error=" + st.error() + "\n";
  std::string retry = "[bootstrap] extract_payload retry attempt=2 runtime_dir=" + staging.string() + "\n";
  std::string failed2 = "[bootstrap] extract_payload_failed attempt=2 runtime_dir=" + staging.string() +
                        " retryable=true error=" + st.error() + "\n";
  EXPECT_EQ(err, failed1 + retry + failed2);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(step_events(), std::vector<std::string>{kActiveEvent});
  EXPECT_FALSE(fs::exists(runtime() / "active-payload-version"));
}

TEST_F(BootstrapTest, UnreadableStreamFailsAfterOneAttempt) {
  marrowby::testing::write_bytes(archive(), "this is not a gzip stream at all");
  ::testing::internal::CaptureStderr();
  auto st = install_bundled_payload(app, config);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.has_value());
  // The tar reader's own text, passed on unchanged: no extraction phrase, so
  // no second attempt.
  EXPECT_FALSE(st.error().empty());
  EXPECT_EQ(st.error().find("Failed to"), std::string::npos) << st.error();
  EXPECT_NE(err.find("extract_payload_failed attempt=1 "), std::string::npos);
  EXPECT_NE(err.find(" retryable=false "), std::string::npos);
  EXPECT_EQ(err.find("retry attempt=2"), std::string::npos);
  EXPECT_EQ(payload_folders(), std::vector<std::string>{});
}

struct HostileCase {
  const char* name;
  std::vector<TarEntry> entries;
  const char* error;  // nullptr: the installation succeeds
};

class HostileArchive : public BootstrapTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileArchive, NothingLandsOutsideTheStagingFolder) {
  // The payload of an earlier archive is installed and active.
  const std::string earlier = "bundled-earlier";
  make_bootable(payloads() / earlier);
  marrowby::testing::write_bytes(payloads() / earlier / "payload.fingerprint", "earlier\n");
  marrowby::testing::write_bytes(payloads() / earlier / ".payload-ready", "1");
  set_pointer(earlier + "\n");

  fs::create_directories(scratch.root() / "outside");
  write_bootable_archive(GetParam().entries);
  ::testing::internal::CaptureStderr();
  auto st = install_bundled_payload(app, config);
  ::testing::internal::GetCapturedStderr();
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(st.has_value()) << st.error();
    EXPECT_EQ(pointer(), "bundled-" + *bundled_payload_fingerprint(archive()) + "\n");
  } else {
    // A refused entry fails the installation: the payload that works stays
    // active and installed, and nothing of the new one is left.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), GetParam().error);
    EXPECT_EQ(pointer(), earlier + "\n");
    EXPECT_EQ(payload_folders(), std::vector<std::string>{earlier});
    EXPECT_TRUE(is_bootable_runtime(payloads() / earlier));
  }
  // The data root lies at <root>/data/marrowby-desktop: nothing may appear
  // beside it or in the folder that ".." steps and links aim at.
  EXPECT_TRUE(fs::is_empty(scratch.root() / "outside"));
  EXPECT_FALSE(fs::exists(scratch.root() / "evil"));
  EXPECT_FALSE(fs::exists(scratch.data_root() / "evil"));
}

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
  write_bootable_archive({TarEntry::dir("real"), TarEntry::symlink("lnk", "real"), TarEntry::file("lnk/f", "x")});
  ::testing::internal::CaptureStderr();
  auto st = install_bundled_payload(app, config);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().starts_with("Failed to extract: lnk/f: cannot create folder ")) << st.error();
}

// Services are started beside the installation: the archive must not leak
// into them.
TEST_F(BootstrapTest, FingerprintReadsTheArchiveClosedOnExec) {
  std::string bytes = marrowby::testing::random_bytes(1 << 20);
  marrowby::testing::write_bytes(archive(), bytes);
  fs::path fed = scratch.root() / "fed-payload.tar.gz";
  marrowby::testing::ArchivePipe pipe(fed);
  Result<std::string> fingerprint;
  std::thread hashing([&] { fingerprint = bundled_payload_fingerprint(fed); });
  pipe.open_for_writing();
  pipe.write(std::string_view(bytes).substr(0, 300000));
  auto open = marrowby::testing::wait_for_descriptors_on(fed, 2);  // ours and the reader's
  pipe.write(std::string_view(bytes).substr(300000));
  pipe.close();
  hashing.join();

  ASSERT_TRUE(fingerprint.has_value()) << fingerprint.error();
  EXPECT_EQ(*fingerprint, *bundled_payload_fingerprint(archive()));
  ASSERT_EQ(open.size(), 2u);
  for (const auto& d : open) EXPECT_TRUE(d.close_on_exec) << "descriptor " << d.fd;
}

TEST_F(BootstrapTest, ConcurrentInstallationsDoNotShareTheStagingFolder) {
  std::vector<TarEntry> many;
  for (int i = 0; i < 200; ++i) many.push_back(TarEntry::file("data/f" + std::to_string(i), std::string(5000, 'x')));
  write_bootable_archive(many);
  Status a, b;
  std::thread t1([&] { a = install_bundled_payload(app, config); });
  std::thread t2([&] { b = install_bundled_payload(app, config); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  std::string id = "bundled-" + *bundled_payload_fingerprint(archive());
  EXPECT_EQ(payload_folders(), std::vector<std::string>{id});
  EXPECT_EQ(step_events(), (std::vector<std::string>{kActiveEvent, kDoneEvent}));
  EXPECT_EQ(std::distance(fs::directory_iterator(payloads() / id / "data"), fs::directory_iterator()), 200);
}

}  // namespace
}  // namespace marrowby::bootstrap
