#include "payload_updater/pruning.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "config/app_config.h"
#include "payload_updater/archive_builder.h"
#include "testkit/fake_env.h"

namespace marrowby::payload_updater {
namespace {

namespace fs = std::filesystem;

// Staging folders are named after the process that fills them; the ones the
// tests leave behind name 999999999, above any process id the system hands
// out (at most 2^22), so that they belong to no running process.
class PrunePayloadVersions : public ::testing::Test {
 protected:
  marrowby::testing::ScratchHome scratch;
  testkit::FakeEnv env;
  config::AppConfig config = [&] {
    config::AppConfig c;
    c.reelhall_home = scratch.data_root();
    return c;
  }();
  fs::path payloads = scratch.data_root() / "runtime" / "payloads";

  // A payload folder written at `seconds` since 1970.
  void folder(const std::string& name, std::int64_t seconds) {
    fs::create_directories(payloads / name / "workspace");
    fs::last_write_time(payloads / name,
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
  }
  void activate(const std::string& id) {
    marrowby::testing::write_bytes(payloads.parent_path() / "active-payload-version", id + "\n");
  }
  std::vector<std::string> remaining() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(payloads)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(PrunePayloadVersions, MissingPayloadsFolderIsSuccess) {
  EXPECT_TRUE(prune_payload_versions(env, config, 0).has_value());
  EXPECT_FALSE(fs::exists(payloads));
}

TEST_F(PrunePayloadVersions, KeepsTheActiveFolderAndTheNewestOthers) {
  folder("1.0.0", 1000);  // active, oldest
  folder("1.1.0", 2000);
  folder("1.2.0", 3000);
  folder(".staging-1.3.0-999999999-0", 9000);  // newest, never counts
  activate("1.0.0");
  ASSERT_TRUE(prune_payload_versions(env, config, 1).has_value());
  EXPECT_EQ(remaining(), (std::vector<std::string>{"1.0.0", "1.2.0"}));

  ASSERT_TRUE(prune_payload_versions(env, config, 0).has_value());
  EXPECT_EQ(remaining(), (std::vector<std::string>{"1.0.0"}));
}

TEST_F(PrunePayloadVersions, WithoutAUsablePointerTheNewestFoldersRemain) {
  const std::string bundled = "bundled-" + std::string(64, 'a');
  folder("1.0.0", 1000);
  folder("1.1.0", 2000);
  folder(bundled, 3000);
  activate("2.0.0");  // names no folder
  ASSERT_TRUE(prune_payload_versions(env, config, 2).has_value());
  EXPECT_EQ(remaining(), (std::vector<std::string>{"1.1.0", bundled}));

  activate("bundled-" + std::string(64, 'A'));  // differs only in letter case: not the active one
  ASSERT_TRUE(prune_payload_versions(env, config, 0).has_value());
  EXPECT_TRUE(remaining().empty());
}

TEST_F(PrunePayloadVersions, FilesAndLinksAreNeverTouched) {
  folder("1.0.0", 1000);
  fs::create_directories(scratch.root() / "outside" / "precious");
  marrowby::testing::write_bytes(payloads / ".staging-file", "x");
  fs::create_directory_symlink(scratch.root() / "outside", payloads / ".staging-link");
  fs::create_directory_symlink(scratch.root() / "outside", payloads / "2.0.0");
  ASSERT_TRUE(prune_payload_versions(env, config, 0).has_value());
  EXPECT_EQ(remaining(), (std::vector<std::string>{".staging-file", ".staging-link", "2.0.0"}));
  EXPECT_TRUE(fs::exists(scratch.root() / "outside" / "precious"));
}

// Only the names the shell gives its payload folders are its own: whatever
// else was put into the payloads folder stays, and takes no place of `keep`.
TEST_F(PrunePayloadVersions, FoldersNotNamedAsPayloadsAreNeverTouched) {
  const std::vector<std::string> foreign = {
      "photos",
      "1.0",
      "v1.0.0",
      "01.0.0",
      "1.0.0-rc.1",
      "1.0.0+build",
      "bundled-abc",
      "bundled-" + std::string(64, 'A'),
      "bundled-" + std::string(63, 'a'),
      "bundled-" + std::string(65, 'a'),
  };
  for (const auto& name : foreign) folder(name, 5000);
  folder("1.0.0", 1000);
  folder("1.1.0", 2000);
  folder(".staging-1.2.0-999999999-0", 3000);
  ASSERT_TRUE(prune_payload_versions(env, config, 1).has_value());
  std::vector<std::string> expected = foreign;
  expected.push_back("1.1.0");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(remaining(), expected);
}

// A runtime or payloads folder replaced by a link to a folder of the user's
// is not the shell's: nothing in it is removed, whatever its names.
TEST_F(PrunePayloadVersions, NothingIsRemovedThroughALinkedFolder) {
  const fs::path outside = scratch.root() / "Pictures";
  struct Case {
    const char* name;
    fs::path link;    // replaced by a link to `target`
    fs::path target;  // holds the folders below, at payloads level
  };
  const Case cases[] = {
      {"payloads linked", payloads, outside},
      {"runtime linked", payloads.parent_path(), outside.parent_path() / "runtime-elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(payloads.parent_path());
    fs::remove_all(outside);
    fs::remove_all(c.target);
    fs::path holder = c.link == payloads ? c.target : c.target / "payloads";
    for (const char* name : {"1.0.0", "1.1.0", ".staging-1.2.0-999999999-0"}) {
      marrowby::testing::write_bytes(holder / name / "holiday.jpg", "photo");
    }
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.target, c.link);
    activate("1.1.0");
    ASSERT_TRUE(prune_payload_versions(env, config, 0).has_value());
    for (const char* name : {"1.0.0", "1.1.0", ".staging-1.2.0-999999999-0"}) {
      EXPECT_EQ(marrowby::testing::read_bytes(holder / name / "holiday.jpg"), "photo") << name;
    }
    fs::remove(c.link);
  }
}

TEST_F(PrunePayloadVersions, AnUnlistableFolderIsTheListingError) {
  fs::create_directories(payloads.parent_path());
  marrowby::testing::write_bytes(payloads, "not a folder");
  auto st = prune_payload_versions(env, config, 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "Not a directory (os error 20)");
}

TEST(StagingFolderOwner, IsTheNumberAfterTheVersionOrFingerprint) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {".staging-1.2.0-4242-1700000000000000000-3", 4242},
      {".staging-0123abcd-77", 77},
      {".staging-1.2.0", std::nullopt},
      {".staging-1.2.0-", std::nullopt},
      {".staging-1.2.0-0", std::nullopt},
      {".staging-1.2.0-012", std::nullopt},
      {".staging-1.2.0-rc.1-4242-17-3", 4242},
      {".staging-1.2.0-7-4242-17-3", 4242},
      {".staging-1.2.0-12x", std::nullopt},
      {".staging-1.2.0-99999999999-5-3", std::nullopt},  // beyond 32 bits
      {".staging-4242", std::nullopt},
      {"1.2.0-4242", std::nullopt},
  };
  for (const auto& [name, owner] : cases) EXPECT_EQ(staging_folder_owner(name), owner) << name;
}

// A process that runs in `folder` until stopped; its working folder is set
// before the constructor returns.
class ProcessIn {
 public:
  explicit ProcessIn(const fs::path& folder) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char byte;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);  // closed by exec: the child is in `folder` now
  }
  ~ProcessIn() { stop(); }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(PrunePayloadVersions, AStagingFolderWhoseProcessRunsIsBeingFilledAndStays) {
  const std::string own = std::to_string(::getpid());
  // Written now, by this process.
  const std::vector<std::string> alive = {".staging-1.3.0-" + own + "-5-0", ".staging-0123abcd-" + own};
  for (const auto& name : alive) fs::create_directories(payloads / name);
  folder(".staging-1.3.0-999999999-5-1", 1000);
  folder(".staging-nopid", 1000);
  // Named by a process that ended before this one took over its id (written
  // long before it started): an earlier run's, after a reboot say, and the
  // leftover naming pid 1, which init holds after every boot.
  folder(".staging-1.2.0-" + own + "-5-0", 1000);
  folder(".staging-fedcba98-" + own, 1000);
  folder(".staging-1.2.0-1-1700000000000000000-0", 1000);
  folder(".staging-fedcba98-1", 1000);
  ASSERT_TRUE(prune_payload_versions(env, config, 0).has_value());
  std::vector<std::string> expected = alive;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(remaining(), expected);
}

// The services keep the folder they were started from as their working
// folder: it stays while they run, however old, and goes once they ended.
TEST_F(PrunePayloadVersions, TheFolderRunningServicesWorkInStays) {
  folder("1.0.0", 1000);
  folder("1.1.0", 2000);
  folder("1.2.0", 3000);
  folder("2.0.0", 4000);
  activate("2.0.0");
  const fs::path run = scratch.data_root() / "run";
  ProcessIn web(payloads / "1.1.0" / "workspace");
  marrowby::testing::write_bytes(run / "web.pid", std::to_string(web.pid()));
  // Pid files that lead nowhere protect nothing.
  marrowby::testing::write_bytes(run / "analysis.pid", "999999999");
  marrowby::testing::write_bytes(run / "control-plane.pid", "not a pid");

  ASSERT_TRUE(prune_payload_versions(env, config, 0).has_value());
  EXPECT_EQ(remaining(), (std::vector<std::string>{"1.1.0", "2.0.0"}));

  web.stop();
  ASSERT_TRUE(prune_payload_versions(env, config, 0).has_value());
  EXPECT_EQ(remaining(), (std::vector<std::string>{"2.0.0"}));
}

}  // namespace
}  // namespace marrowby::payload_updater
