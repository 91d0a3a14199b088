/*
 * Tests how a runtime payload is staged and activated. Applying a manifest downloads each file, or
 * copies an unchanged one by digest, into a staging folder. It then checks every file, moves the
 * folder to payloads/<version>, writes a ready marker and switches the active pointer. The Staging
 * fixture builds manifests on the fake payload server in two forms: file by file, or as one
 * gzipped tar package split into chunks. Faults injected through the fake environment's writes and
 * renames and through the server are judged by the returned error, the stderr log lines, the
 * pointer text, the count of item requests and whether any staging folders are left.
 */
#include "payload_updater/staging.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "payload_updater/download.h"
#include "payload_updater/pruning.h"
#include "payload_updater/updater_fixture.h"

namespace marrowby::payload_updater {
namespace {

namespace fs = std::filesystem;

using marrowby::testing::random_bytes;
using marrowby::testing::read_bytes;
using marrowby::testing::TarEntry;
using marrowby::testing::write_bytes;
using testing::stderr_of;
using testkit::Fault;

// Returns the permission bits of a path, setuid, setgid and sticky included, or 0 when stat fails,
// so a missing file compares as mode 0 instead of aborting the test.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // Masking with 07777 drops the file-type bits, so the result compares directly with literals
  // such as 0755.
  return st.st_mode & 07777;
}

// Fixture whose helpers register content on the shared server and run apply_payload_manifest with
// the fixture's env, config and client.
class Staging : public testing::UpdaterTest {
 public:
  // A bootable payload of four files, served file by file.
  testkit::TestManifest file_manifest(const std::string& version, const std::string& tool_text = "tool v2") {
    testkit::TestManifest m;
    m.payload_version = version;
    m.files.push_back(server.add_file(version, "workspace/package.json", "{\"name\":\"ws\"}"));
    // Asks for setuid plus world write; the first test expects 0755 on disk, so both are stripped
    // while the execute bits stay.
    m.files.push_back(server.add_file(version, "venv/bin/python", "#!/bin/sh\n", 04777));
    m.files.push_back(server.add_file(version, "bin/tool", tool_text, 0750));
    // A backslash path: the first test reads it back as data/notes.txt, but the outcome and step
    // details keep the manifest's spelling.
    m.files.push_back(server.add_file(version, "data\\notes.txt", random_bytes(50'000, 4)));
    return m;
  }

  // The same files, delivered by one package of chunks.
  testkit::TestManifest package_manifest(const std::string& version, std::size_t chunk_bytes = 40'000) {
    // 90,000 random bytes barely compress, so with the default 40,000-byte chunks the gzipped
    // archive spans three chunks, which the package test asserts.
    const std::string big = random_bytes(90'000, 8);
    std::vector<TarEntry> entries{TarEntry::file("workspace/package.json", "{\"name\":\"pkg\"}"),
                                  TarEntry::file("venv/bin/python", "#!/bin/sh\n", 0777),
                                  TarEntry::file("share/big.bin", big)};
    std::string archive = marrowby::testing::gzip_bytes(marrowby::testing::tar_bytes(entries));
    testkit::TestManifest m;
    m.payload_version = version;
    m.packages.push_back(server.add_package(version, "core/py", "core.tar.gz", archive, chunk_bytes));
    // The file list is built from the same entries, so each listed digest and size match exactly
    // what extraction writes.
    for (const auto& e : entries) {
      testkit::TestManifestFile f;
      f.path = e.path;
      f.sha256 = testkit::sha256_hex(e.data);
      f.size_bytes = e.data.size();
      m.files.push_back(f);
    }
    return m;
  }

  // Passes keep straight through as the fourth argument; a null progress falls back to the
  // fixture's events, which step_details() reads.
  Result<PayloadApplyOutcome> apply(const testkit::TestManifest& m, std::uint64_t keep = 1,
                                    const shell_events::ShellEvents* progress = nullptr) {
    return apply_payload_manifest(*env, config, testing::to_record(m), keep, client, progress ? *progress : events);
  }
  // Counts every server request except the manifest fetch, i.e. the file and chunk downloads of
  // the last applications.
  std::size_t item_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.path != server.manifest_path()) ++n;
    return n;
  }
};

TEST_F(Staging, AFileManifestInstallsChecksAndActivates) {
  auto m = file_manifest("1.2.0");
  auto outcome = apply(m);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->payload_version, "1.2.0");
  EXPECT_EQ(outcome->downloaded,
            (std::vector<std::string>{"workspace/package.json", "venv/bin/python", "bin/tool", "data\\notes.txt"}));
  EXPECT_TRUE(outcome->reused.empty());

  const fs::path dir = payloads() / "1.2.0";
  EXPECT_EQ(pointer(), "1.2.0\n");
  EXPECT_EQ(read_bytes(dir / ".payload-ready"), "1");
  EXPECT_EQ(read_bytes(dir / "bin/tool"), "tool v2");
  EXPECT_EQ(read_bytes(dir / "data/notes.txt").size(), 50'000u);
  // The stored manifest must be byte-identical to the pretty JSON of the same record that was
  // applied.
  EXPECT_EQ(read_bytes(dir / "payload-manifest.json"), manifest_to_pretty_json(testing::to_record(m)).value());
  // mode_unix & 0755: execute bits stay, setuid and group or world write never.
  EXPECT_EQ(mode_of(dir / "venv/bin/python"), 0755u);
  EXPECT_EQ(mode_of(dir / "bin/tool"), 0750u);
  // Only the group and world write bits are checked here, since no mode was requested for this
  // file.
  EXPECT_EQ(mode_of(dir / "workspace/package.json") & 0022u, 0u);
  // Staging folders are gone once activation succeeds.
  EXPECT_TRUE(staging_folders().empty());
  EXPECT_EQ(step_details(),
            (std::vector<std::string>{"Downloading workspace/package.json", "Downloading venv/bin/python",
                                      "Downloading bin/tool", "Downloading data\\notes.txt"}));
}

TEST_F(Staging, UnchangedFilesAreCopiedFromTheCurrentRuntimeByDigest) {
  ASSERT_TRUE(apply(file_manifest("1.2.0")).has_value());
  // Clearing requests and events makes the counts and step details below reflect only the 1.3.0
  // application.
  server.clear_requests();
  forget_events();
  // 1.3.0 changes only bin/tool.
  auto m = file_manifest("1.3.0", "tool v3");
  auto outcome = apply(m);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->downloaded, (std::vector<std::string>{"bin/tool"}));
  EXPECT_EQ(outcome->reused,
            (std::vector<std::string>{"workspace/package.json", "venv/bin/python", "data\\notes.txt"}));
  // Exactly one item request: the changed bin/tool. The three reused files cost no traffic.
  ASSERT_EQ(item_requests(), 1u);
  EXPECT_EQ(server.requests()[0].path, server.file_path("1.3.0", "bin/tool"));
  EXPECT_EQ(pointer(), "1.3.0\n");
  EXPECT_EQ(mode_of(payloads() / "1.3.0/venv/bin/python"), 0755u);
  EXPECT_EQ(step_details(), (std::vector<std::string>{"Downloading bin/tool"}));

  forget_events();
  // The repair's silent variant announces nothing.
  auto quiet = apply_payload_manifest(*env, config, testing::to_record(file_manifest("1.4.0", "tool v4")), 1, client,
                                      shell_events::ShellEvents());
  ASSERT_TRUE(quiet.has_value()) << quiet.error();
  // A default-constructed ShellEvents replaces the fixture's events, so nothing lands in
  // step_details() even though bin/tool is downloaded again.
  EXPECT_TRUE(step_details().empty());
}

// With no pointer written yet, the runtime folder itself is searched. A file there whose digest
// matches the manifest is reused, and the other three are downloaded.
TEST_F(Staging, WithoutAPointerFilesAreReusedFromTheRuntimeFolderItself) {
  write_bytes(runtime() / "workspace/package.json", "{\"name\":\"ws\"}");
  auto outcome = apply(file_manifest("1.2.0"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->reused, (std::vector<std::string>{"workspace/package.json"}));
}

TEST_F(Staging, APackageManifestInstallsFromItsChunks) {
  auto m = package_manifest("2.0.0");
  ASSERT_EQ(m.packages[0].chunks.size(), 3u);
  auto outcome = apply(m);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // For a package manifest the outcome lists the downloaded chunk names, not the files they hold.
  EXPECT_EQ(outcome->downloaded,
            (std::vector<std::string>{"chunks/core/py/0.part", "chunks/core/py/1.part", "chunks/core/py/2.part"}));
  const fs::path dir = payloads() / "2.0.0";
  EXPECT_EQ(read_bytes(dir / "workspace/package.json"), "{\"name\":\"pkg\"}");
  EXPECT_EQ(mode_of(dir / "venv/bin/python"), 0755u);
  // The package cache used while extracting is not left inside the activated folder.
  EXPECT_FALSE(fs::exists(dir / ".package-cache"));
  EXPECT_EQ(pointer(), "2.0.0\n");
  EXPECT_TRUE(staging_folders().empty());

  // A listed file that no archive holds fails the install.
  auto broken = package_manifest("2.1.0");
  // The extra file is served individually but held by no archive; verification of the staged
  // folder fails on stat, and the pointer stays at 2.0.0.
  broken.files.push_back(server.add_file("2.1.0", "not/in/archive", "x"));
  auto failed = apply(broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to stat payload file not/in/archive: ")) << failed.error();
  EXPECT_EQ(pointer(), "2.0.0\n");
  EXPECT_TRUE(staging_folders().empty());
}

// Pointing elsewhere and applying the same manifest again finds 1.2.0 already complete: it is only
// activated, with no downloads, no step details and empty outcome lists.
TEST_F(Staging, ACompleteFolderIsOnlyActivated) {
  auto m = file_manifest("1.2.0");
  ASSERT_TRUE(apply(m).has_value());
  write_bytes(pointer_path(), "something-else\n");
  server.clear_requests();
  forget_events();
  auto again = apply(m);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, (PayloadApplyOutcome{{}, {}, "1.2.0"}));
  EXPECT_EQ(pointer(), "1.2.0\n");
  EXPECT_EQ(item_requests(), 0u);
  EXPECT_TRUE(step_details().empty());
}

TEST_F(Staging, AnIncompleteOrDamagedFolderIsStagedAgain) {
  auto m = file_manifest("1.2.0");
  ASSERT_TRUE(apply(m).has_value());
  const fs::path dir = payloads() / "1.2.0";
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"no ready marker", [&] { fs::remove(dir / ".payload-ready"); }},
      {"a file changed", [&] { write_bytes(dir / "bin/tool", "tampered"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with 1.2.0 inactive, so only the damage decides whether the folder is
    // staged again rather than just activated.
    write_bytes(pointer_path(), "0.9.0\n");
    c.damage();
    auto outcome = apply(m);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(read_bytes(dir / "bin/tool"), "tool v2");
    EXPECT_EQ(read_bytes(dir / ".payload-ready"), "1");
    EXPECT_EQ(pointer(), "1.2.0\n");
  }
}

TEST_F(Staging, AFailedDownloadEndsAfterOneAttemptAndLeavesNothingBehind) {
  ASSERT_TRUE(apply(file_manifest("1.2.0")).has_value());
  auto m = file_manifest("1.3.0", "tool v3");
  // kAlways makes every request for bin/tool answer 500, so any retry would fail the same way.
  server.add_fault(server.file_path("1.3.0", "bin/tool"), Fault::answer(500), testkit::PayloadServer::kAlways);
  std::string err;
  std::string console = stderr_of([&] {
    auto outcome = apply(m);
    ASSERT_FALSE(outcome.has_value());
    err = outcome.error();
  });
  EXPECT_EQ(err, "Failed to download bin/tool: HTTP status 500 Internal Server Error");
  // One log line with attempt=1 and retryable=false: an HTTP failure is not tried a second time.
  EXPECT_EQ(console,
            "[payload_updater] apply_payload_manifest_failed payload_version=1.3.0 attempt=1 "
            "retryable=false error=" +
                err + "\n");
  EXPECT_EQ(pointer(), "1.2.0\n");
  EXPECT_TRUE(staging_folders().empty());
  // Neither a staging folder nor the final version folder remains; the pointer keeps the previous
  // version.
  EXPECT_FALSE(fs::exists(payloads() / "1.3.0"));
}

// The digest of a downloaded file is taken while it streams in: wrong bytes
// still fail the file.
TEST_F(Staging, ADownloadedFileWithWrongBytesFailsOnItsDigest) {
  auto m = file_manifest("1.3.0", random_bytes(30'000, 11));
  // The server fault alters the served bytes of bin/tool, so the digest computed while streaming
  // cannot match.
  server.add_fault(server.file_path("1.3.0", "bin/tool"), Fault::wrong_bytes(20'000));
  std::string err;
  (void)stderr_of([&] { err = apply(m).error(); });
  // m.files[2] is bin/tool, the third file that file_manifest pushes.
  EXPECT_TRUE(err.starts_with("Payload file bin/tool hash mismatch: expected " + m.files[2].sha256 + ", got ")) << err;
  EXPECT_TRUE(staging_folders().empty());
  EXPECT_FALSE(fs::exists(payloads() / "1.3.0"));
}

TEST_F(Staging, AnArchiveEntryThatCannotBeWrittenEarnsOneMoreAttempt) {
  auto m = package_manifest("2.0.0");
  // The first write of share/big.bin in any staging folder fails.
  auto failures = std::make_shared<int>(0);
  env->fail_writes_to(
      [failures](const fs::path& p) {
        return p.filename() == "big.bin" && p.parent_path().filename() == "share" && (*failures)++ == 0;
      },
      "Input/output error (os error 5)");
  std::string console = stderr_of([&] {
    auto outcome = apply(m);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // The attempt that succeeded fetched every chunk once more.
    EXPECT_EQ(outcome->downloaded.size(), 3u);
  });
  EXPECT_TRUE(
      console.starts_with("[payload_updater] apply_payload_manifest_failed payload_version=2.0.0 attempt=1 "
                          "retryable=true error=Failed to extract archive entry share/big.bin: "))
      << console;
  // Exactly one log line: only the failed first attempt is logged, and the second attempt
  // succeeds.
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1);
  // Six item requests, the three chunks fetched once per attempt.
  EXPECT_EQ(item_requests(), 6u);
  EXPECT_EQ(pointer(), "2.0.0\n");

  // Failing both attempts: two lines, the second attempt's error returned.
  auto again = package_manifest("2.1.0");
  env->clear_failures();
  // Every write of big.bin now fails, so both attempts fail with a retryable error.
  env->fail_writes_to([](const fs::path& p) { return p.filename() == "big.bin"; }, "Input/output error (os error 5)");
  std::string err;
  console = stderr_of([&] { err = apply(again).error(); });
  EXPECT_TRUE(err.starts_with("Failed to extract archive entry share/big.bin: ")) << err;
  EXPECT_NE(console.find("attempt=1 retryable=true"), std::string::npos) << console;
  // The second attempt's log line carries the same error that is returned.
  EXPECT_NE(console.find("attempt=2 retryable=true error=" + err + "\n"), std::string::npos) << console;
  EXPECT_TRUE(staging_folders().empty());
  EXPECT_EQ(pointer(), "2.0.0\n");
}

// A file of the archive standing where a folder goes would block a second
// attempt the same way: one attempt, every chunk fetched once.
TEST_F(Staging, AnArchiveThatBlocksItsOwnFoldersIsNotTriedAgain) {
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"a file where a parent folder goes",
       {TarEntry::file("data", "plain"), TarEntry::file("data/blob.bin", "blob")},
       "Failed to create archive parent "},
      {"a file where a folder entry goes",
       {TarEntry::file("share", "plain"), TarEntry::dir("share")},
       "Failed to create archive directory "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string version = "3.0." + std::to_string(n++);
    testkit::TestManifest m;
    m.payload_version = version;
    std::string archive = marrowby::testing::gzip_bytes(marrowby::testing::tar_bytes(c.entries));
    // 100-byte chunks; the request count later must equal the chunk count, proving a single
    // attempt.
    m.packages.push_back(server.add_package(version, "core/py", "core.tar.gz", archive, 100));
    // The manifest lists "data" with the 5-byte content "plain", the first archive entry in both
    // cases.
    testkit::TestManifestFile f;
    f.path = "data";
    f.sha256 = testkit::sha256_hex("plain");
    f.size_bytes = 5;
    m.files.push_back(f);
    // Cleared per case so item_requests() counts only this case's chunk downloads.
    server.clear_requests();
    std::string err;
    std::string console = stderr_of([&] { err = apply(m).error(); });
    EXPECT_TRUE(err.starts_with(c.error_start)) << err;
    EXPECT_EQ(console, "[payload_updater] apply_payload_manifest_failed payload_version=" + version +
                           " attempt=1 retryable=false error=" + err + "\n");
    EXPECT_EQ(item_requests(), m.packages[0].chunks.size());
    EXPECT_TRUE(staging_folders().empty());
  }
}

// Retryable texts contain "failed to extract archive entry", "failed to unpack" or "failed to
// extract:" in any letter case. Folder-creation errors, a truncated header, a bare "Failed to
// extract archive" and hash mismatches are not retryable.
TEST(RetryableExtractError, OnlyTheNamedPhrasesInAnyCase) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Failed to extract archive entry share/big.bin: Input/output error (os error 5)", true},
      {"FAILED TO EXTRACT ARCHIVE ENTRY x: y", true},
      {"Failed to read archive entry: failed to unpack `x`", true},
      {"failed to extract: x", true},
      {"Failed to create archive parent /s/data: File exists (os error 17)", false},
      {"Failed to create archive directory /s/share: File exists (os error 17)", false},
      {"Failed to read archive entry: truncated header", false},
      {"Failed to extract archive", false},
      {"Payload file data hash mismatch: expected a, got b", false},
  };
  for (const auto& [text, retryable] : cases) EXPECT_EQ(is_retryable_extract_error(text), retryable) << text;
}

// The rename of the staging folder to payloads/1.3.0 fails; the staging folder stays, exactly one,
// and the pointer is unchanged.
TEST_F(Staging, AFailedFinalRenameLeavesTheStagingFolderForPruning) {
  ASSERT_TRUE(apply(file_manifest("1.2.0")).has_value());
  env->fail_renames_to(payloads() / "1.3.0", "Device or resource busy (os error 16)");
  auto outcome = apply(file_manifest("1.3.0", "tool v3"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "Failed to activate staged payload directory: Device or resource busy (os error 16)");
  EXPECT_EQ(staging_folders().size(), 1u);
  EXPECT_EQ(pointer(), "1.2.0\n");
}

// The pointer rename fails after the folder is complete: its ready marker is already written. The
// next application, with faults cleared, activates it without any download.
TEST_F(Staging, AFailedPointerSwitchLeavesTheFolderForTheNextApplication) {
  auto m = file_manifest("1.2.0");
  env->fail_renames_to(pointer_path(), "Read-only file system (os error 30)");
  auto outcome = apply(m);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "Failed to switch active runtime payload pointer: Read-only file system (os error 30)");
  EXPECT_EQ(read_bytes(payloads() / "1.2.0/.payload-ready"), "1");
  env->clear_failures();
  server.clear_requests();
  ASSERT_TRUE(apply(m).has_value());
  EXPECT_EQ(pointer(), "1.2.0\n");
  EXPECT_EQ(item_requests(), 0u);
}

TEST_F(Staging, AnInvalidManifestIsRefusedBeforeAnythingHappens) {
  auto m = file_manifest("1.2.0");
  // A whitespace-only digest counts as missing.
  m.files[1].sha256 = "  ";
  auto outcome = apply(m);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "Manifest entry venv/bin/python is missing sha256");
  // Validation fails before the payloads folder is even created.
  EXPECT_FALSE(fs::exists(payloads()));
}

// Names follow .staging-<version>-<pid>-<counter>; the counter rises by one per call, so two names
// differ even when FakeEnv's clock does not move.
TEST(StagingDirPath, NamesAreUniqueInOneProcessEvenWithAStillClock) {
  testkit::FakeEnv env;
  fs::path a = staging_dir_path(env, "/p", "1.4.0");
  fs::path b = staging_dir_path(env, "/p", "1.4.0");
  const std::string pid = std::to_string(env.process_id());
  std::string prefix = ".staging-1.4.0-" + pid + "-";
  ASSERT_TRUE(a.filename().string().starts_with(prefix)) << a;
  auto counter = [](const fs::path& p) {
    // Parses the counter as the digits after the last '-'.
    return std::stoull(p.filename().string().substr(p.filename().string().rfind('-') + 1));
  };
  EXPECT_EQ(counter(b), counter(a) + 1);
  // The slash and the space in "core/py a" both become underscores; 19 is the length of
  // ".staging-core_py_a-" (9 + 9 + 1).
  EXPECT_EQ(staging_dir_path(env, "/p", "core/py a").filename().string().substr(0, 19), ".staging-core_py_a-");
  // The owning process id is read back from a staging folder's name.
  EXPECT_EQ(staging_folder_owner(a.filename().string()), std::optional<std::uint32_t>(env.process_id()));
}

TEST_F(Staging, ThePointerIsReplacedWhole) {
  ASSERT_TRUE(switch_active_payload_pointer(*env, home(), "1.4.0").has_value());
  EXPECT_EQ(pointer(), "1.4.0\n");
  ASSERT_TRUE(switch_active_payload_pointer(*env, home(), "1.5.0").has_value());
  EXPECT_EQ(pointer(), "1.5.0\n");
  // Nothing but the pointer is left in the runtime folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(runtime())) names.push_back(e.path().filename().string());
  // Only active-payload-version remains, so the temporary file written for each switch has been
  // renamed away.
  EXPECT_EQ(names, (std::vector<std::string>{"active-payload-version"}));

  // The temporary file that cannot be written answers the system's text
  // alone; only the rename over the pointer names the switch.
  env->fail_writes_to(pointer_path(), "No space left on device (os error 28)");
  EXPECT_EQ(switch_active_payload_pointer(*env, home(), "1.6.0").error(), "No space left on device (os error 28)");
  env->clear_failures();
  // A directory now stands at the pointer path, so the rename over it fails with "Is a directory",
  // prefixed with the switch's own message.
  fs::remove(pointer_path());
  write_bytes(pointer_path() / "inside", "x");
  EXPECT_EQ(switch_active_payload_pointer(*env, home(), "1.6.0").error(),
            "Failed to switch active runtime payload pointer: Is a directory (os error 21)");
}

TEST_F(Staging, VerifyPayloadFileChecksLengthThenDigest) {
  fs::path file = scratch.root() / "f";
  write_bytes(file, "abc");
  const std::string digest = testkit::sha256_hex("abc");
  // Length is checked before digest: a size of 4 reports a size mismatch, and only a matching size
  // with a wrong digest reports the actual digest.
  EXPECT_TRUE(verify_payload_file(*env, file, {"x/f", digest, 3, "", std::nullopt}).has_value());
  EXPECT_EQ(verify_payload_file(*env, file, {"x/f", digest, 4, "", std::nullopt}).error(),
            "Payload file x/f size mismatch: expected 4, got 3");
  EXPECT_EQ(verify_payload_file(*env, file, {"x/f", "ABC", 3, "", std::nullopt}).error(),
            "Payload file x/f hash mismatch: expected ABC, got " + digest);
  // A missing file fails at stat, named by the entry's path rather than the disk path.
  EXPECT_TRUE(verify_payload_file(*env, scratch.root() / "none", {"x/g", digest, 3, "", std::nullopt})
                  .error()
                  .starts_with("Failed to stat payload file x/g: "));
}

TEST_F(Staging, InstalledVersionsCompareAsSemanticVersions) {
  using Kind = InstalledVersionComparisonKind;
  const std::string bundled = "bundled-" + std::string(64, 'a');
  // A bundled folder's version comes from its metadata JSON, trimmed, so " 1.3.0 " compares as
  // 1.3.0; the bare bundled folder has no metadata.
  write_bytes(payloads() / bundled / "marrowby-payload-metadata.json", "{\"payload_version\": \" 1.3.0 \"}");
  const std::string bare = "bundled-" + std::string(64, 'b');
  fs::create_directories(payloads() / bare);
  struct Case {
    std::optional<std::string> installed;
    std::string manifest;
    InstalledVersionComparison expected;
  };
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.3", {Kind::kAlreadyInstalled, "1.2.3"}},
      {" 1.2.3\n", "1.2.3", {Kind::kAlreadyInstalled, "1.2.3"}},
      {"1.3.0", "1.2.9", {Kind::kManifestOlder, "1.3.0"}},
      {"1.3.0", "1.3.1", {}},
      {"1.3.0", "1.3.0-rc.1", {Kind::kManifestOlder, "1.3.0"}},
      {bundled, "1.3.0", {Kind::kAlreadyInstalled, "1.3.0"}},
      {bundled, "1.2.0", {Kind::kManifestOlder, "1.3.0"}},
      {bare, "1.0.0", {}},
      {"not-a-version", "1.0.0", {}},
      {std::nullopt, "1.0.0", {}},
      {"   ", "1.0.0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed.value_or("<none>") + " vs " + c.manifest);
    // Equal versions give kAlreadyInstalled, and an older manifest, a prerelease of the same
    // version included, gives kManifestOlder with the installed version. A newer manifest, an
    // unparsable, blank or absent installed version, or a bundled folder without metadata, gives
    // the empty comparison.
    EXPECT_EQ(compare_installed_payload_version(*env, home(), c.installed, c.manifest), c.expected);
  }
}

}  // namespace
}  // namespace marrowby::payload_updater
