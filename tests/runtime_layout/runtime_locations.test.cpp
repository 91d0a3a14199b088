#include "runtime_layout/runtime_locations.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "layout_fixture.h"

namespace marrowby::runtime_layout {
namespace {

namespace fs = std::filesystem;

using RuntimeLocationsTest = testing::LayoutTest;

TEST_F(RuntimeLocationsTest, PathsHangOffTheDataRoot) {
  EXPECT_EQ(runtime_dir(config_), runtime());
  EXPECT_EQ(payloads_dir(config_), runtime() / "payloads");
  EXPECT_EQ(active_payload_version_path(config_), runtime() / "active-payload-version");
  EXPECT_EQ(ready_marker_path(config_), runtime() / "ready");
}

TEST_F(RuntimeLocationsTest, NoRuntimeFolderAtAll) {
  EXPECT_EQ(read_active_payload_version(env_, config_), std::nullopt);
  EXPECT_EQ(active_payload_dir(env_, config_), runtime());
  EXPECT_TRUE(check_needs_first_run(env_, config_));
  EXPECT_FALSE(fs::exists(runtime()));
}

TEST_F(RuntimeLocationsTest, PointerTextsAndWhatTheyResolveTo) {
  fs::create_directories(payloads() / "1.4.0");
  struct Case {
    std::string pointer;
    std::optional<std::string> version;
    bool resolves_to_payload;
  };
  const std::vector<Case> cases = {
      {"1.4.0", "1.4.0", true},
      {" 1.4.0\n", "1.4.0", true},
      {"\xE2\x80\x83"
       "1.4.0\r\n",
       "1.4.0", true},  // em space is white space too
      {"  \n", std::nullopt, false},
      {"", std::nullopt, false},
      {"1.3.0", "1.3.0", false},  // folder removed: the version is still answered
      {"bundled-1.4.0", "bundled-1.4.0", false},
      // Not a plain folder name: never joined into a path.
      {"../1.4.0", std::nullopt, false},
      {"..", std::nullopt, false},
      {".", std::nullopt, false},
      {"/etc", std::nullopt, false},
      {"payloads\\1.4.0", std::nullopt, false},
      {std::string("1.4.0\0x", 7), std::nullopt, false},
      {"caf\xE9", std::nullopt, false},  // not UTF-8
  };
  for (const auto& c : cases) {
    set_pointer(c.pointer);
    EXPECT_EQ(read_active_payload_version(env_, config_), c.version) << '"' << c.pointer << '"';
    EXPECT_EQ(active_payload_dir(env_, config_), c.resolves_to_payload ? payloads() / "1.4.0" : runtime())
        << '"' << c.pointer << '"';
  }
}

TEST_F(RuntimeLocationsTest, ActivePayloadThatIsAFileStillCounts) {
  write(payloads() / "2.0.0", "not a folder");
  set_pointer("2.0.0\n");
  EXPECT_EQ(active_payload_dir(env_, config_), payloads() / "2.0.0");
}

// A payload folder replaced by a link is not the shell's payload: the
// services would run, and pruning keep, whatever it leads to.
TEST_F(RuntimeLocationsTest, PointerNamingALinkedFolderReadsAsAbsent) {
  fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(payloads());
  fs::create_directory_symlink(elsewhere, payloads() / "1.4.0");
  set_pointer("1.4.0\n");
  EXPECT_EQ(read_active_payload_version(env_, config_), std::nullopt);
  EXPECT_EQ(active_payload_dir(env_, config_), runtime());

  // A link to nothing reads the same way; a missing folder still names its version.
  fs::remove(payloads() / "1.4.0");
  fs::create_symlink(root_ / "nowhere", payloads() / "1.4.0");
  EXPECT_EQ(read_active_payload_version(env_, config_), std::nullopt);
  fs::remove(payloads() / "1.4.0");
  EXPECT_EQ(read_active_payload_version(env_, config_), "1.4.0");
}

TEST_F(RuntimeLocationsTest, UnreadablePointerReadsAsAbsent) {
  fs::create_directories(payloads() / "1.4.0");
  set_pointer("1.4.0\n");
  env_.fail_reads_of(active_payload_version_path(config_), "Permission denied (os error 13)");
  EXPECT_EQ(read_active_payload_version(env_, config_), std::nullopt);
  EXPECT_EQ(active_payload_dir(env_, config_), runtime());
  env_.clear_failures();

  fs::remove(active_payload_version_path(config_));
  fs::create_directories(active_payload_version_path(config_));  // a folder where the pointer should be
  EXPECT_EQ(read_active_payload_version(env_, config_), std::nullopt);
}

TEST_F(RuntimeLocationsTest, ReadyMarkerOnlyNeedsToExist) {
  write(runtime() / "ready", "");
  EXPECT_FALSE(check_needs_first_run(env_, config_));
  fs::remove(runtime() / "ready");
  fs::create_directories(runtime() / "ready");
  EXPECT_FALSE(check_needs_first_run(env_, config_));
}

TEST_F(RuntimeLocationsTest, BundledPayloadFollowsTheResourceFolder) {
  // No override, and no resources beside the executable or under its prefix.
  EXPECT_FALSE(bundled_payload_available(env_));

  fs::path resources = root_ / "resources";
  env_.set_var("MARROWBY_RESOURCE_DIR", resources.string());
  EXPECT_FALSE(bundled_payload_available(env_));
  write(resources / "payload.tar.gz", "archive");
  EXPECT_TRUE(bundled_payload_available(env_));

  // The installed layout: <prefix>/bin/<executable>, <prefix>/share/marrowby-desktop.
  env_.unset_var("MARROWBY_RESOURCE_DIR");
  write(root_ / "share" / "marrowby-desktop" / "payload.tar.gz", "archive");
  EXPECT_TRUE(bundled_payload_available(env_));
}

// The one existence rule: links are followed, a link to nothing does not
// exist, whatever the probe.
TEST_F(RuntimeLocationsTest, ProbesFollowLinksAndADanglingLinkIsMissing) {
  const fs::path target = root_ / "target-file";
  write(target, "1");
  fs::create_directories(runtime());
  fs::create_symlink(target, runtime() / "ready");
  EXPECT_FALSE(check_needs_first_run(env_, config_));
  fs::remove(target);
  EXPECT_TRUE(check_needs_first_run(env_, config_));

  fs::path resources = root_ / "resources";
  fs::create_directories(resources);
  env_.set_var("MARROWBY_RESOURCE_DIR", resources.string());
  fs::create_symlink(root_ / "archive", resources / "payload.tar.gz");
  EXPECT_FALSE(bundled_payload_available(env_));
  write(root_ / "archive", "archive");
  EXPECT_TRUE(bundled_payload_available(env_));

  // A folder reached through a link exists too; a link to a link to nothing
  // does not.
  fs::create_directories(root_ / "folder");
  fs::create_directory_symlink(root_ / "folder", root_ / "link-to-folder");
  EXPECT_TRUE(exists(env_, root_ / "link-to-folder"));
  fs::create_symlink(root_ / "missing", root_ / "link-to-nothing");
  fs::create_symlink(root_ / "link-to-nothing", root_ / "link-to-link");
  EXPECT_FALSE(exists(env_, root_ / "link-to-link"));
}

}  // namespace
}  // namespace marrowby::runtime_layout
