/*
 * Tests how runtime paths come from an AppConfig's reelhall_home. The runtime folder holds
 * payloads, an active-payload-version pointer and a ready marker. Reading the pointer trims white
 * space and accepts only plain folder names without links. It never creates anything.
 * active_payload_dir falls back to the runtime folder whenever the pointer does not resolve.
 * bundled_payload_available follows MARROWBY_RESOURCE_DIR, which the fixture sets and clears in
 * the real environment.
 */
#include "config/runtime_locations.h"

#include <gtest/gtest.h>

#include "config_test_env.h"

namespace marrowby::config {
namespace {

namespace fs = std::filesystem;

class RuntimeLocationsTest : public testing_env::TempHomeTest {
 protected:
  AppConfig config() const {
    AppConfig c;
    // Only reelhall_home is set, so every path tested derives from the fixture's data root.
    c.reelhall_home = data_root();
    return c;
  }
  fs::path runtime() const { return data_root() / "runtime"; }
};

TEST_F(RuntimeLocationsTest, PathsHangOffTheDataRoot) {
  EXPECT_EQ(runtime_dir(config()), runtime());
  EXPECT_EQ(payloads_dir(config()), runtime() / "payloads");
  EXPECT_EQ(active_payload_version_path(config()), runtime() / "active-payload-version");
  EXPECT_EQ(ready_marker_path(config()), runtime() / "ready");
}

TEST_F(RuntimeLocationsTest, NoRuntimeFolderAtAll) {
  EXPECT_EQ(read_active_payload_version(config()), std::nullopt);
  // With no usable pointer, the active payload folder is the runtime folder itself.
  EXPECT_EQ(active_payload_dir(config()), runtime());
  EXPECT_TRUE(check_needs_first_run(config()));
  EXPECT_FALSE(fs::exists(runtime()));
}

TEST_F(RuntimeLocationsTest, PointerTextsAndWhatTheyResolveTo) {
  fs::create_directories(runtime() / "payloads" / "1.4.0");
  struct Case {
    std::string pointer;
    std::optional<std::string> version;
    bool resolves_to_payload;
  };
  // The version is the trimmed pointer text. It resolves to a payload only when
  // runtime/payloads/<version> exists; "1.4.0" is the only such folder here.
  const std::vector<Case> cases = {
      {"1.4.0", "1.4.0", true},
      {" 1.4.0\n", "1.4.0", true},
      {"\xE2\x80\x83" "1.4.0\r\n", "1.4.0", true},  // em space is white space too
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
    write(runtime() / "active-payload-version", c.pointer);
    EXPECT_EQ(read_active_payload_version(config()), c.version) << '"' << c.pointer << '"';
    EXPECT_EQ(active_payload_dir(config()), c.resolves_to_payload ? runtime() / "payloads" / "1.4.0" : runtime())
        << '"' << c.pointer << '"';
  }
}

TEST_F(RuntimeLocationsTest, ActivePayloadThatIsAFileStillCounts) {
  write(runtime() / "payloads" / "2.0.0", "not a folder");
  write(runtime() / "active-payload-version", "2.0.0\n");
  // The payload entry only has to exist: a regular file named by the pointer still counts.
  EXPECT_EQ(active_payload_dir(config()), runtime() / "payloads" / "2.0.0");
}

// A payload folder replaced by a link is not the shell's payload: the
// services would run, and pruning keep, whatever it leads to.
TEST_F(RuntimeLocationsTest, PointerNamingALinkedFolderReadsAsAbsent) {
  fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(runtime() / "payloads");
  fs::create_directory_symlink(elsewhere, runtime() / "payloads" / "1.4.0");
  write(runtime() / "active-payload-version", "1.4.0\n");
  // A link, even to a real folder, makes the version itself absent, not just the folder.
  EXPECT_EQ(read_active_payload_version(config()), std::nullopt);
  EXPECT_EQ(active_payload_dir(config()), runtime());

  // A link to nothing reads the same way; a missing folder still names its version.
  fs::remove(runtime() / "payloads" / "1.4.0");
  fs::create_symlink(root_ / "nowhere", runtime() / "payloads" / "1.4.0");
  EXPECT_EQ(read_active_payload_version(config()), std::nullopt);
  fs::remove(runtime() / "payloads" / "1.4.0");
  // With the link gone the version is answered again, although no such folder exists.
  EXPECT_EQ(read_active_payload_version(config()), "1.4.0");
}

TEST_F(RuntimeLocationsTest, UnreadablePointerReadsAsAbsent) {
  // The pointer is a folder and so cannot be read as text, which makes it absent.
  fs::create_directories(runtime() / "active-payload-version");
  EXPECT_EQ(read_active_payload_version(config()), std::nullopt);
  EXPECT_EQ(active_payload_dir(config()), runtime());
}

TEST_F(RuntimeLocationsTest, ReadyMarkerOnlyNeedsToExist) {
  write(runtime() / "ready", "");
  EXPECT_FALSE(check_needs_first_run(config()));
  fs::remove(runtime() / "ready");
  // A folder named ready counts the same as a file.
  fs::create_directories(runtime() / "ready");
  EXPECT_FALSE(check_needs_first_run(config()));
}

TEST_F(RuntimeLocationsTest, BundledPayloadFollowsTheResourceFolder) {
  fs::path resources = root_ / "resources";
  env_.set("MARROWBY_RESOURCE_DIR", resources.string());
  EXPECT_FALSE(bundled_payload_available());
  write(resources / "payload.tar.gz", "archive");
  EXPECT_TRUE(bundled_payload_available());

  // No override and no resources beside the test binary or under its prefix.
  env_.unset("MARROWBY_RESOURCE_DIR");
  // Reads /proc/self/exe, so this part of the test depends on Linux. The last assertion is skipped
  // when either place holds resources, so a layout that has them does not fail the test.
  auto exe = fs::read_symlink("/proc/self/exe");
  if (!fs::exists(exe.parent_path() / "resources") &&
      !fs::exists(exe.parent_path().parent_path() / "share" / "marrowby-desktop")) {
    EXPECT_FALSE(bundled_payload_available());
  }
}

}  // namespace
}  // namespace marrowby::config
