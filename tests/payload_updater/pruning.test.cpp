#include "payload_updater/pruning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "config/app_config.h"
#include "payload_updater/archive_builder.h"
#include "testkit/fake_env.h"

namespace marrowby::payload_updater {
namespace {

namespace fs = std::filesystem;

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
  folder(".staging-1.3.0-7-0", 9000);  // newest, never counts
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
  folder(".staging-1.2.0-7-0", 3000);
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
    for (const char* name : {"1.0.0", "1.1.0", ".staging-1.2.0-7-0"}) {
      marrowby::testing::write_bytes(holder / name / "holiday.jpg", "photo");
    }
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.target, c.link);
    activate("1.1.0");
    ASSERT_TRUE(prune_payload_versions(env, config, 0).has_value());
    for (const char* name : {"1.0.0", "1.1.0", ".staging-1.2.0-7-0"}) {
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

}  // namespace
}  // namespace marrowby::payload_updater
