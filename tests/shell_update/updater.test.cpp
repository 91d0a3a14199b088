// The check and the download-and-install against the release server
// stand-in on loopback, with signatures made by the real `minisign` tool.
#include "shell_update/updater.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stop_token>

#include "shell_update/endpoint.h"
#include "shell_update/update_fixture.h"

namespace marrowby::shell_update {
namespace {

namespace fs = std::filesystem;
using testing::archive_of;
using testing::release_entries;
using testing::TarEntry;
using UpdateCheck = testing::UpdateTest;
using UpdateInstall = testing::UpdateTest;

// A version is an update only when it is strictly newer by semantic-version order. 0.2.10 beats
// 0.2.9 numerically, a pre-release ranks below its release, and build metadata is ignored, so
// 0.2.9+build.2 equals 0.2.9.
TEST_F(UpdateCheck, OnlyAStrictlyNewerVersionIsAnUpdate) {
  struct Case {
    std::string offered;
    std::string running;
    bool update;
  };
  const Case cases[] = {
      {"0.3.0", "0.2.9", true},       {"0.2.10", "0.2.9", true},  {"0.3.0-rc.1", "0.2.9", true},
      {"0.2.9", "0.2.9", false},      {"0.2.8", "0.2.9", false},  {"0.2.9+build.2", "0.2.9", false},
      {"0.3.0-rc.1", "0.3.0", false}, {"1.0.0", "0.99.99", true},
  };
  // The archive plays no part in the check, so one archive serves every case.
  const std::string archive = archive_of(release_entries("x"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered + " offered to " + c.running);
    server.offer(release(c.offered, archive));
    Settings s = settings();
    s.current_version = c.running;
    // The outer result fails only when the check itself fails. Its inner optional is empty when
    // there is no update.
    auto found = check_for_update(s, std::nullopt);
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->has_value(), c.update);
    if (c.update) {
      EXPECT_EQ((*found)->version, c.offered);
      // release() sets no notes, so this text is what the served document holds for the release by
      // default.
      EXPECT_EQ((*found)->notes, "Bug fixes and improvements.");
      EXPECT_EQ((*found)->url, server.archive_url(c.offered));
    }
  }
}

// The template's placeholders are filled with linux and the build's architecture, and the query
// reports the running version and the bundle type.
TEST_F(UpdateCheck, TheEndpointIsAskedWithTheFilledTemplate) {
  server.offer_no_update();
  auto found = check_for_update(settings(), std::chrono::milliseconds(10'000));
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_FALSE(found->has_value());
  auto asked = server.server().requests_for(server.release_path());
  // Exactly one request: the check asks the endpoint once.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/shell-updates/linux-" + std::string(build_arch()) + ".json");
  EXPECT_EQ(asked[0].query, "current_version=0.2.9&bundle_type=tgz");
}

TEST_F(UpdateCheck, BadAnswersAreNotUpdates) {
  struct Case {
    std::string name;
    std::function<void()> offer;
    std::string error;
  };
  // Cases run in order. Faults persist on the server, so each fault case clears earlier faults
  // before adding its own.
  const Case cases[] = {
      {"not JSON", [&] { server.offer_body("<html>oops</html>"); }, std::string(kInvalidReleaseJson) + ": not JSON"},
      {"no entry for this platform",
       [&] {
         server.offer_body(R"({"version": "0.3.0", "platforms": {"plan9-mips": {"url": "x", "signature": "y"}}})");
       },
       std::string(kInvalidReleaseJson) + ": no entry for " + platform_key()},
      {"an error status",
       [&] {
         // A valid document is offered, so the 500 status is the only thing wrong.
         server.offer_no_update();
         server.server().clear_faults();
         server.server().add_fault(server.release_path(), testkit::Fault::answer(500), testkit::PayloadServer::kAlways);
       },
       std::string(kInvalidReleaseJson) + ": HTTP status 500"},
      {"no answer",
       [&] {
         // The connection closes without an answer. That is a failed check rather than an invalid
         // document, and only that prefix is fixed.
         server.server().clear_faults();
         server.server().add_fault(server.release_path(), testkit::Fault::close_at_once(),
                                   testkit::PayloadServer::kAlways);
       },
       "Failed to check for shell updates: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.offer();
    auto found = check_for_update(settings(), std::nullopt);
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(found.error().starts_with(c.error)) << found.error();
  }
  Settings not_semver = settings();
  not_semver.current_version = "dev";
  // The running version must itself be a semantic version.
  EXPECT_EQ(check_for_update(not_semver, std::nullopt).error(),
            "Failed to check for shell updates: the running version dev is not a semantic version");
  Settings plain_http = settings();
  // A plain http template is refused when the endpoint is built.
  plain_http.endpoint_template = "http://updates.example/{{target}}.json";
  EXPECT_TRUE(check_for_update(plain_http, std::nullopt).error().starts_with("Failed to build the update endpoint: "));
}

TEST_F(UpdateInstall, ProgressEventsComeInOrderWithTheRightTotalsAndTheNewVersionIsCurrent) {
  // Both forms are installed one after the other, 0.3.1 on top of 0.3.0. The second install
  // therefore also checks `previous` and the pruning of 0.2.9.
  for (auto form : {testkit::MinisignForm::kPrehashed, testkit::MinisignForm::kLegacy}) {
    const std::string version = form == testkit::MinisignForm::kPrehashed ? "0.3.0" : "0.3.1";
    SCOPED_TRACE(version);
    const std::string archive = archive_of(release_entries(version));
    auto offered = release(version, archive, nullptr, {}, form);
    server.offer(offered);
    // Small pieces so the download arrives in many chunks.
    server.slow_archive(version, 16'384, std::chrono::milliseconds(0));

    std::vector<std::string> events;
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    std::size_t chunks = 0;
    ProgressSink sink;
    // started receives the announced length, which must equal the archive size.
    sink.started = [&](std::optional<std::uint64_t> length) {
      events.push_back("started");
      total = length;
    };
    sink.progress = [&](std::uint64_t n) {
      // A run of progress calls collapses into one "progress" event. This relies on started having
      // pushed an event first.
      if (events.back() != "progress") events.push_back("progress");
      received += n;
      ++chunks;
    };
    sink.finished = [&] { events.push_back("finished"); };

    const std::optional<std::string> before = current();
    auto installed = download_and_install(*env, settings(), as_found(offered), place(), sink);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(events, (std::vector<std::string>{"started", "progress", "finished"}));
    EXPECT_EQ(total, archive.size());
    EXPECT_EQ(received, archive.size());
    // More than one chunk shows the archive is streamed in pieces, not handed over whole.
    EXPECT_GT(chunks, 1u);

    EXPECT_EQ(installed->version, version);
    // previous is what `current` named before the install: 0.2.9 the first time, 0.3.0 the second.
    EXPECT_EQ(installed->previous, before);
    EXPECT_EQ(current(), version);
    // Running the launcher through `current` proves the link now leads to the new version's files.
    EXPECT_EQ(testing::run_program(versions / "current" / "bin" / "marrowby-desktop"), version + "\n");
    // Rebuilding release_entries(version) must give the same payload bytes as the archive that was
    // installed.
    EXPECT_EQ(marrowby::testing::read_bytes(versions / version / "share" / "marrowby-desktop" / "payload.tar.gz"),
              release_entries(version).back().data);
    EXPECT_TRUE(temp_files().empty());
  }
  // The version before the last one is kept to roll back to; older ones go.
  EXPECT_EQ(entries(), (std::vector<std::string>{"0.3.0", "0.3.1", "current"}));
}

TEST_F(UpdateInstall, RefusedUpdatesInstallNothingAndLeaveCurrentAlone) {
  const std::string good = archive_of(release_entries("0.3.0"));
  testkit::MinisignKey other = testkit::MinisignKey::generate();
  std::vector<TarEntry> escaping = release_entries("0.3.0");
  escaping.push_back(TarEntry::file("../../escaped", "x"));
  std::vector<TarEntry> absolute = release_entries("0.3.0");
  absolute.push_back(TarEntry::file("/tmp/absolute-entry", "x"));
  std::vector<TarEntry> link_out = release_entries("0.3.0");
  // A symbolic link whose target climbs out of the staging folder is refused, just like an entry
  // path that does so.
  link_out.push_back(TarEntry::symlink("share/out", "../../../.."));
  std::vector<TarEntry> no_binary = release_entries("0.3.0");
  // Index 1 is bin/marrowby-desktop. The executable is dropped here and made non-executable below,
  // and both cases give the same refusal.
  no_binary.erase(no_binary.begin() + 1);
  std::vector<TarEntry> not_executable = release_entries("0.3.0");
  not_executable[1].mode = 0644;
  std::vector<TarEntry> device = release_entries("0.3.0");
  device.push_back(TarEntry::fifo("share/pipe"));

  struct Case {
    std::string name;
    testkit::Release offered;
    std::string error;
    // The key-id case is refused before the archive is requested. The other cases fetch it first
    // and are refused afterwards.
    bool archive_fetched = true;
    std::function<void()> fault = [] {};
  };
  std::vector<Case> cases = {
      {"signed over other bytes", release("0.3.0", good, nullptr, good + "x"),
       "Failed to verify the update signature: the signature does not match the file"},
      {"signed by another key", release("0.3.0", good, &other),
       "Failed to verify the update signature: it was made with key " + other.key_id(), false},
      {"an entry climbing out", release("0.3.0", archive_of(escaping)),
       "Failed to install the update: the archive entry ../../escaped leaves the staging folder"},
      {"an absolute entry", release("0.3.0", archive_of(absolute)),
       "Failed to install the update: the archive entry /tmp/absolute-entry leaves the staging folder"},
      {"a link pointing out", release("0.3.0", archive_of(link_out)),
       "Failed to install the update: the archive entry share/out -> ../../../.. leaves the staging folder"},
      {"a fifo", release("0.3.0", archive_of(device)),
       "Failed to install the update: the archive entry share/pipe is a fifo, which an update may not hold"},
      {"no executable", release("0.3.0", archive_of(no_binary)),
       "Failed to install 0.3.0: the update holds no executable bin/marrowby-desktop"},
      {"not executable", release("0.3.0", archive_of(not_executable)),
       "Failed to install 0.3.0: the update holds no executable bin/marrowby-desktop"},
      {"a truncated archive", release("0.3.0", good), "Failed to download the update: ", true,
       [&] { server.truncate_archive("0.3.0", good.size() / 2); }},
      {"a missing archive", release("0.3.0", good), "Failed to download the update: HTTP status 404", true,
       [&] {
         server.server().add_fault(server.archive_path("0.3.0"), testkit::Fault::answer(404),
                                   testkit::PayloadServer::kAlways);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.offer(c.offered);
    c.fault();
    // Clears the request log, so the fetch check at the end counts only this case's requests.
    server.server().clear_requests();
    auto installed = download_and_install(*env, settings(), as_found(c.offered), place(), ProgressSink{});
    ASSERT_FALSE(installed.has_value());
    EXPECT_TRUE(installed.error().starts_with(c.error)) << installed.error();
    // Whatever the refusal, nothing changes: `current` still names 0.2.9, no version folder is
    // added, no download is left behind and no entry lands outside.
    EXPECT_EQ(current(), "0.2.9");
    EXPECT_EQ(entries(), (std::vector<std::string>{"0.2.9", "current"}));
    EXPECT_TRUE(temp_files().empty());
    EXPECT_FALSE(fs::exists(root / "escaped"));
    EXPECT_EQ(server.server().requests_for(server.archive_path("0.3.0")).empty(), !c.archive_fetched);
  }
}

TEST_F(UpdateInstall, ADownloadStopsWhenItsTaskIsStopped) {
  const std::string archive = archive_of(release_entries("0.3.0"));
  auto offered = release("0.3.0", archive);
  server.offer(offered);
  std::stop_source stop;
  ProgressSink sink;
  // Stop is requested at the first chunk. The download must end with "stopped" and remove its
  // partial file.
  sink.progress = [&](std::uint64_t) { stop.request_stop(); };
  auto installed = download_and_install(*env, settings(), as_found(offered), place(), sink, stop.get_token());
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "Failed to download the update: stopped");
  EXPECT_EQ(current(), "0.2.9");
  EXPECT_TRUE(temp_files().empty());
}

// The release document names no size: the download is bounded by the
// answer's Content-Length, by a size cap and by a time limit. (The limits
// are narrowed here; the shell's are kMaxArchiveBytes and
// kDownloadTimeLimit.)
TEST_F(UpdateInstall, ADownloadIsBoundedInSizeAndTime) {
  // DownloadLimits holds the byte cap first and the time limit second.
  const std::string good = archive_of(release_entries("0.3.0"));
  struct Case {
    std::string name;
    DownloadLimits limits;
    std::function<void()> fault;
    std::string error;
  };
  const Case cases[] = {
      {"an answer without end", DownloadLimits{1 << 20},
       [&] { server.server().add_fault(server.archive_path("0.3.0"), testkit::Fault::endless()); },
       "Failed to download the update: the archive is larger than 1048576 bytes"},
      {"an announced length over the cap", DownloadLimits{good.size() - 1}, [] {},
       "Failed to download the update: the archive is larger than " + std::to_string(good.size() - 1) + " bytes"},
      {"a download that outlives the time limit", DownloadLimits{kMaxArchiveBytes, std::chrono::milliseconds(1000)},
       // At least 30 seconds for the whole archive.
       [&] { server.slow_archive("0.3.0", good.size() / 150 + 1, std::chrono::milliseconds(200)); },
       "Failed to download the update: Timeout was reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offered = release("0.3.0", good);
    server.offer(offered);
    c.fault();
    // Stopped by the test when far past the limit, so that a download the
    // limits do not end fails here instead of filling the disk.
    std::stop_source stop;
    std::uint64_t received = 0;
    ProgressSink sink;
    sink.progress = [&](std::uint64_t chunk) {
      received += chunk;
      // A safety stop at eight times the cap, far beyond where the limits should already have
      // ended the download.
      if (received > 8 * c.limits.max_bytes) stop.request_stop();
    };
    auto installed =
        download_and_install(*env, settings(), as_found(offered), place(), sink, stop.get_token(), c.limits);
    ASSERT_FALSE(installed.has_value());
    EXPECT_TRUE(installed.error().starts_with(c.error)) << installed.error();
    // The bytes passed to progress never exceed the cap.
    EXPECT_LE(received, c.limits.max_bytes);
    EXPECT_EQ(current(), "0.2.9");
    EXPECT_TRUE(temp_files().empty());
  }
}

// The download file an update killed on its way left in the temporary folder
// is removed by the next update; files of a running process, and files not
// named like a download, stay.
TEST_F(UpdateInstall, TheDownloadOfAKilledUpdateIsRemovedByTheNextOne) {
  // Spawns and reaps /bin/true to get the pid of a process that has ended.
  pid_t gone = 0;
  char true_program[] = "/bin/true";
  char* argv[] = {true_program, nullptr};
  ASSERT_EQ(::posix_spawn(&gone, argv[0], nullptr, nullptr, argv, nullptr), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  // Named like a download of that ended process, so the next update removes it.
  const std::string left = "marrowby-shell-update-" + std::to_string(gone) + "-1700000000000000000.tar.gz";
  // The same pattern with this process's own pid. It stays, because its process is still running.
  const std::string running = "marrowby-shell-update-" + std::to_string(::getpid()) + "-1.tar.gz";
  // Shares the prefix but not the download pattern, so it stays.
  const std::string other = "marrowby-shell-update-notes.txt";
  for (const auto& name : {left, running, other}) marrowby::testing::write_bytes(temp / name, "partial archive");

  const std::string archive = archive_of(release_entries("0.3.0"));
  auto offered = release("0.3.0", archive);
  server.offer(offered);
  auto installed = download_and_install(*env, settings(), as_found(offered), place(), ProgressSink{});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  auto files = temp_files();
  std::sort(files.begin(), files.end());
  std::vector<std::string> expected{running, other};
  std::sort(expected.begin(), expected.end());
  // Only the dead process's file is gone, and the new update's own download is not left behind
  // either.
  EXPECT_EQ(files, expected);
}

}  // namespace
}  // namespace marrowby::shell_update
