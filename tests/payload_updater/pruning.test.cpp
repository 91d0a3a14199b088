#include "payload_updater/pruning.h"

#include <gtest/gtest.h>

#include <chrono>

#include "config/app_config.h"
#include "payload_updater/archive_builder.h"

namespace marrowby::payload_updater {
namespace {

namespace fs = std::filesystem;

class PrunePayloadVersions : public ::testing::Test {
 protected:
  marrowby::testing::ScratchHome scratch;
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
  void activate(const std::string& id) { marrowby::testing::write_bytes(payloads.parent_path() / "active-payload-version", id + "\n"); }
  std::vector<std::string> remaining() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(payloads)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(PrunePayloadVersions, MissingPayloadsFolderIsSuccess) {
  EXPECT_TRUE(prune_payload_versions(config, 0).has_value());
  EXPECT_FALSE(fs::exists(payloads));
}

TEST_F(PrunePayloadVersions, KeepsTheActiveFolderAndTheNewestOthers) {
  folder("1.0.0", 1000);  // active, oldest
  folder("1.1.0", 2000);
  folder("1.2.0", 3000);
  folder(".staging-1.3.0-7-0", 9000);  // newest, never counts
  activate("1.0.0");
  ASSERT_TRUE(prune_payload_versions(config, 1).has_value());
  EXPECT_EQ(remaining(), (std::vector<std::string>{"1.0.0", "1.2.0"}));

  ASSERT_TRUE(prune_payload_versions(config, 0).has_value());
  EXPECT_EQ(remaining(), (std::vector<std::string>{"1.0.0"}));
}

TEST_F(PrunePayloadVersions, WithoutAUsablePointerTheNewestFoldersRemain) {
  folder("a", 1000);
  folder("b", 2000);
  folder("c", 3000);
  activate("gone");  // names no folder
  ASSERT_TRUE(prune_payload_versions(config, 2).has_value());
  EXPECT_EQ(remaining(), (std::vector<std::string>{"b", "c"}));

  activate("B");  // differs only in letter case: not the active one
  ASSERT_TRUE(prune_payload_versions(config, 0).has_value());
  EXPECT_TRUE(remaining().empty());
}

TEST_F(PrunePayloadVersions, FilesAndLinksAreNeverTouched) {
  folder("old", 1000);
  fs::create_directories(scratch.root() / "outside" / "precious");
  marrowby::testing::write_bytes(payloads / ".staging-file", "x");
  fs::create_directory_symlink(scratch.root() / "outside", payloads / ".staging-link");
  fs::create_directory_symlink(scratch.root() / "outside", payloads / "linked");
  ASSERT_TRUE(prune_payload_versions(config, 0).has_value());
  EXPECT_EQ(remaining(), (std::vector<std::string>{".staging-file", ".staging-link", "linked"}));
  EXPECT_TRUE(fs::exists(scratch.root() / "outside" / "precious"));
}

TEST_F(PrunePayloadVersions, AnUnlistableFolderIsTheListingError) {
  fs::create_directories(payloads.parent_path());
  marrowby::testing::write_bytes(payloads, "not a folder");
  auto st = prune_payload_versions(config, 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace marrowby::payload_updater
