/*
 * Tests the runtime-layout helpers: sanitizing a path component, the bootable check on a runtime
 * folder, resolving the runtime root and workspace from the fixture's pointer with fallback to the
 * runtime folder, and listing payload folders as records. The fixture provides payloads(),
 * runtime(), set_pointer and make_bootable, and the tests build runtime folders by hand under the
 * scratch root. A pointer that is blank, names a missing or non-bootable folder, or leads outside
 * the payloads folder always resolves to the runtime folder.
 */
#include "bootstrap/runtime_layout.h"

#include "bootstrap_fixture.h"

namespace marrowby::bootstrap {
namespace {

using testing::BootstrapTest;
namespace fs = std::filesystem;

// One underscore replaces each disallowed scalar: "+", "/" and the blank become "_", multi-byte
// scalars count once each, an invalid byte also becomes one underscore, and "." and ".." pass
// unchanged.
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
  // The two-argument form appends the sanitized text to the string it is given.
  std::string appended = "bundled-";
  sanitize_path_component("ab/c", appended);
  EXPECT_EQ(appended, "bundled-ab_c");
}

// Bootable needs workspace/package.json plus the workspace's .venv python; a root-level venv is
// not needed.
TEST_F(BootstrapTest, BootableNeedsThePackageFileAndOneInterpreter) {
  fs::path d = scratch.root() / "r";
  marrowby::testing::write_bytes(d / "workspace/package.json", "{}");
  EXPECT_FALSE(is_bootable_runtime(d));
  marrowby::testing::write_bytes(d / "workspace/.venv/bin/python", "");
  EXPECT_TRUE(is_bootable_runtime(d));  // no venv folder at the root needed

  // Both interpreters are present, but without package.json the folder is not bootable.
  fs::path e = scratch.root() / "e";
  marrowby::testing::write_bytes(e / "venv/bin/python", "");
  marrowby::testing::write_bytes(e / "workspace/.venv/bin/python", "");
  EXPECT_FALSE(is_bootable_runtime(e));
  fs::create_directories(e / "workspace/package.json");  // any kind counts
  EXPECT_TRUE(is_bootable_runtime(e));
}

// Each pointer that is missing, blank, names a missing folder or names a non-bootable one falls
// back; a bootable name padded with whitespace is trimmed and accepted.
TEST_F(BootstrapTest, RuntimeRootFallsBackToTheRuntimeFolder) {
  make_bootable(payloads() / "1.0.0");
  EXPECT_EQ(resolve_runtime_root(config), runtime());  // no pointer
  set_pointer("  \n");
  EXPECT_EQ(resolve_runtime_root(config), runtime());
  set_pointer("2.0.0\n");  // names a missing folder
  EXPECT_EQ(resolve_runtime_root(config), runtime());
  fs::create_directories(payloads() / "3.0.0");
  set_pointer("3.0.0\n");  // exists but not bootable
  EXPECT_EQ(resolve_runtime_root(config), runtime());
  set_pointer(" 1.0.0\n");
  EXPECT_EQ(resolve_runtime_root(config), payloads() / "1.0.0");
}

// Relative climbs, an absolute path, ".." and a path that collapses upward all fall back, and the
// workspace error never names the outside folder.
TEST_F(BootstrapTest, TamperedPointerNeverLeadsOutsideThePayloadsFolder) {
  make_bootable(scratch.root() / "x");  // <home>/runtime/payloads/../../../x
  for (const std::string& tampered :
       std::vector<std::string>{"../../../x", (scratch.root() / "x").string(), "..", "a/../.."}) {
    set_pointer(tampered + "\n");
    EXPECT_EQ(resolve_runtime_root(config), runtime()) << tampered;
    EXPECT_EQ(resolve_runtime_workspace(config).error().find((scratch.root() / "x").string() + "/workspace"),
              std::string::npos);
  }
}

TEST_F(BootstrapTest, WorkspaceNeedsItsPackageFile) {
  auto missing = resolve_runtime_workspace(config);
  ASSERT_FALSE(missing.has_value());
  // The error names the expected workspace path in the runtime folder and suggests reinstalling.
  EXPECT_EQ(missing.error(), "No usable runtime found. Expected bundled workspace at " + (runtime() / "workspace").string() +
                                 " but package.json is missing. The runtime payload may be damaged \u2014 try "
                                 "reinstalling the application.");
  make_bootable(payloads() / "1.0.0");
  set_pointer("1.0.0\n");
  EXPECT_EQ(resolve_runtime_workspace(config).value(), payloads() / "1.0.0" / "workspace");
}

// Staging folders count as records; a modification time before the epoch is reported as 0; plain
// files and the folder symlink give no record.
TEST_F(BootstrapTest, PayloadDirEntryListsRealFoldersOnly) {
  fs::create_directories(payloads() / ".staging-");
  fs::create_directories(payloads() / ".staging-abc-12");
  fs::create_directories(payloads() / "1.0.0");
  set_mtime(payloads() / "1.0.0", 1700000000);
  fs::create_directories(payloads() / "old");
  set_mtime(payloads() / "old", -5);
  marrowby::testing::write_bytes(payloads() / "file", "x");
  fs::create_directory_symlink(payloads() / "1.0.0", payloads() / "link");

  std::map<std::string, std::uint64_t> seen;
  for (const auto& entry : fs::directory_iterator(payloads())) {
    if (auto record = payload_dir_entry(entry)) {
      EXPECT_EQ(record->path, entry.path());
      seen[record->name] = record->modified;
    }
  }
  EXPECT_EQ(seen, (std::map<std::string, std::uint64_t>{
                      {".staging-", 0}, {".staging-abc-12", 0}, {"1.0.0", 1700000000}, {"old", 0}}));
}

}  // namespace
}  // namespace marrowby::bootstrap
