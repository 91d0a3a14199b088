/*
 * Tests the runtime layout's naming, bootability and resolution rules against a scratch data root
 * from LayoutTest. sanitize_path_component and is_payload_id decide which names may become payload
 * folders, and is_bootable_runtime checks a folder for a package file and an interpreter.
 * resolve_runtime_root and resolve_runtime_workspace follow the active-payload-version pointer
 * under runtime/payloads and fall back to the runtime folder itself. payload_dir_entry turns a
 * listing entry into a name, path and time.
 */
#include "runtime_layout/runtime_layout.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "layout_fixture.h"

namespace marrowby::runtime_layout {
namespace {

namespace fs = std::filesystem;

using RuntimeLayoutTest = testing::LayoutTest;

// One underscore replaces each UTF-8 scalar outside the kept set, whatever its byte length. So the
// two-byte "é" gives one '_', the four-byte scalar gives one, and a stray 0xff byte gives one.
// '+', ' ' and '/' are replaced too, while "." and ".." come back unchanged.
TEST(SanitizePathComponent, ReplacesEveryOtherScalarByOneUnderscore) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.2.3-beta+build", "1.2.3-beta_build"},
      {"a b/c", "a_b_c"},
      {"\xc3\xa9\xc3\xbc", "__"},   // two non-ASCII letters
      {"\xf0\x9f\x8e\xb5x", "_x"},  // a four-byte scalar
      {"core/py", "core_py"},
      {"", ""},
      {".", "."},
      {"..", ".."},
      {"bad\xff", "bad_"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_path_component(in), out) << in;
  // The two-argument form appends to an existing string instead of replacing it.
  std::string appended = "bundled-";
  sanitize_path_component("ab/c", appended);
  EXPECT_EQ(appended, "bundled-ab_c");
}

// Plain X.Y.Z versions pass, without leading zeros, pre-release or build parts. So does "bundled-"
// followed by exactly 64 characters: 64 'a's pass, but 63 'a's or 64 upper-case 'A's do not.
TEST(PayloadId, DownloadedVersionsAndBundledFingerprintsOnly) {
  const std::string hex64(64, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"1.4.0", true},
      {"0.0.0", true},
      {"bundled-" + hex64, true},
      {"1.4.0-rc.1", false},
      {"1.4.0+build", false},
      {"01.4.0", false},
      {"1.4", false},
      {"bundled-" + std::string(63, 'a'), false},
      {"bundled-" + std::string(64, 'A'), false},
      {".staging-1.4.0", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_payload_id(name), expected) << name;
}

// The interpreter may sit at workspace/.venv/bin/python or at venv/bin/python. e has both but no
// package file, and a folder named package.json is enough to make it bootable.
TEST_F(RuntimeLayoutTest, BootableNeedsThePackageFileAndOneInterpreter) {
  fs::path d = root_ / "r";
  write(d / "workspace/package.json", "{}");
  EXPECT_FALSE(is_bootable_runtime(env_, d));
  write(d / "workspace/.venv/bin/python", "");
  EXPECT_TRUE(is_bootable_runtime(env_, d));  // no venv folder at the root needed

  fs::path e = root_ / "e";
  write(e / "venv/bin/python", "");
  write(e / "workspace/.venv/bin/python", "");
  EXPECT_FALSE(is_bootable_runtime(env_, e));
  fs::create_directories(e / "workspace/package.json");  // any kind counts
  EXPECT_TRUE(is_bootable_runtime(env_, e));
}

// A virtual environment's interpreter is a link to the real one: it counts
// while it leads somewhere.
TEST_F(RuntimeLayoutTest, AnInterpreterLinkCountsWhileItLeadsSomewhere) {
  fs::path d = root_ / "r";
  write(d / "workspace/package.json", "{}");
  write(d / "python-home/bin/python3", "");
  fs::create_directories(d / "venv/bin");
  // The venv interpreter is a link to an absolute target. Removing the target leaves a dangling
  // link, which fails the check.
  fs::create_symlink(d / "python-home/bin/python3", d / "venv/bin/python");
  EXPECT_TRUE(is_bootable_runtime(env_, d));
  fs::remove(d / "python-home/bin/python3");
  EXPECT_FALSE(is_bootable_runtime(env_, d));
}

TEST_F(RuntimeLayoutTest, RuntimeRootFallsBackToTheRuntimeFolder) {
  make_bootable(payloads() / "1.0.0");
  // No pointer, a blank pointer, a missing folder and a folder that isn't bootable all fall back
  // to runtime(). The last line shows surrounding whitespace is trimmed, since " 1.0.0\n"
  // resolves.
  EXPECT_EQ(resolve_runtime_root(env_, config_), runtime());  // no pointer
  set_pointer("  \n");
  EXPECT_EQ(resolve_runtime_root(env_, config_), runtime());
  set_pointer("2.0.0\n");  // names a missing folder
  EXPECT_EQ(resolve_runtime_root(env_, config_), runtime());
  fs::create_directories(payloads() / "3.0.0");
  set_pointer("3.0.0\n");  // exists but not bootable
  EXPECT_EQ(resolve_runtime_root(env_, config_), runtime());
  set_pointer(" 1.0.0\n");
  EXPECT_EQ(resolve_runtime_root(env_, config_), payloads() / "1.0.0");
}

TEST_F(RuntimeLayoutTest, TamperedPointerNeverLeadsOutsideThePayloadsFolder) {
  make_bootable(root_ / "x");  // <home>/runtime/payloads/../../../x
  // Relative escapes, an absolute path and bare ".." forms all fall back. The workspace error must
  // never name x's workspace, so no resolution step reached the tampered target.
  for (const std::string& tampered : std::vector<std::string>{"../../../x", (root_ / "x").string(), "..", "a/../.."}) {
    set_pointer(tampered + "\n");
    EXPECT_EQ(resolve_runtime_root(env_, config_), runtime()) << tampered;
    EXPECT_EQ(resolve_runtime_workspace(env_, config_).error().find((root_ / "x").string() + "/workspace"),
              std::string::npos);
  }
  // Nor does a payload folder that is a link to it.
  fs::create_directories(payloads());
  // 1.0.0 is a valid id, but the folder is a link out of payloads, and it is still refused.
  fs::create_directory_symlink(root_ / "x", payloads() / "1.0.0");
  set_pointer("1.0.0\n");
  EXPECT_EQ(resolve_runtime_root(env_, config_), runtime());
}

TEST_F(RuntimeLayoutTest, WorkspaceNeedsItsPackageFile) {
  auto missing = resolve_runtime_workspace(env_, config_);
  ASSERT_FALSE(missing.has_value());
  // With nothing under runtime, the error names runtime/workspace, the fallback root's workspace.
  EXPECT_EQ(missing.error(), "No usable runtime found. Expected bundled workspace at " +
                                 (runtime() / "workspace").string() +
                                 " but package.json is missing. The runtime payload may be damaged \u2014 try "
                                 "reinstalling the application.");
  fs::create_directories(runtime() / "workspace");  // the folder alone is not enough
  EXPECT_FALSE(resolve_runtime_workspace(env_, config_).has_value());
  make_bootable(payloads() / "1.0.0");
  set_pointer("1.0.0\n");
  EXPECT_EQ(resolve_runtime_workspace(env_, config_).value(), payloads() / "1.0.0" / "workspace");
}

// The expected map shows that the file and the link are dropped. Staging folders and the pre-epoch
// folder report 0, even where a real time was set, while 1.0.0 keeps 1700000000.
TEST_F(RuntimeLayoutTest, PayloadDirEntryListsRealFoldersOnly) {
  fs::create_directories(payloads() / ".staging-");
  fs::create_directories(payloads() / ".staging-abc-12");
  set_mtime(payloads() / ".staging-abc-12", 1700000000);
  fs::create_directories(payloads() / "1.0.0");
  set_mtime(payloads() / "1.0.0", 1700000000);
  fs::create_directories(payloads() / "old");
  set_mtime(payloads() / "old", -5);
  write(payloads() / "file", "x");
  fs::create_directory_symlink(payloads() / "1.0.0", payloads() / "link");

  auto listing = env_.list_folder(payloads());
  ASSERT_TRUE(listing) << listing.error();
  std::map<std::string, std::uint64_t> seen;
  for (const auto& entry : *listing) {
    if (auto record = payload_dir_entry(env_, payloads(), entry)) {
      EXPECT_EQ(record->path, payloads() / entry.name);
      seen[record->name] = record->modified;
    }
  }
  EXPECT_EQ(seen, (std::map<std::string, std::uint64_t>{
                      {".staging-", 0}, {".staging-abc-12", 0}, {"1.0.0", 1700000000}, {"old", 0}}));

  // A name that is not UTF-8 is shown with the replacement character; a
  // folder removed between the listing and the look has no time.
  const platform::FolderEntry gone{"gone\xff", platform::FileType::kFolder};
  // gone does not exist on disk, so its time lookup fails and modified is 0. The path keeps the
  // raw 0xff byte, while the name shows U+FFFD in its place.
  auto record = payload_dir_entry(env_, payloads(), gone);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "gone\xEF\xBF\xBD");
  EXPECT_EQ(record->path, payloads() / "gone\xff");
  EXPECT_EQ(record->modified, 0u);
}

}  // namespace
}  // namespace marrowby::runtime_layout
