/*
 * Exercises the storage report: collect_storage_usage splits the data root into eight fixed
 * categories, path_size and dir_size_excluding measure trees, and saturating_add keeps running
 * totals from wrapping. Tests lay down files of known byte counts with file() under home() or the
 * scratch root_ before collecting, so every expected size is a sum of those counts. sizes() turns
 * a report into a key-to-bytes map for lookup by category. The later tests pin the walk's limits:
 * links add nothing, missing or unreadable paths count zero, exclusions match whole entries, sums
 * saturate and the walk stays on one file system.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_root_fixture.h"
#include "diagnostics/storage_usage.h"
#include "support/json.h"

namespace marrowby::diagnostics {
namespace {

namespace fs = std::filesystem;
// Largest 64-bit value; the saturation tests expect sums to stop here.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class StorageUsageTest : public testing::DataRootTest {
 protected:
  // The file holds exactly the given number of 'x' characters, so its size is that count; zero
  // gives an empty file that the sparse tests later resize.
  void file(const fs::path& p, std::size_t bytes) { write(p, std::string(bytes, 'x')); }

  // Indexes a report by item key so tests can look sizes up by name; if two items shared a key,
  // the later one would win.
  std::map<std::string, std::uint64_t> sizes(const StorageUsage& usage) {
    std::map<std::string, std::uint64_t> out;
    for (const auto& item : usage.items) out[item.key] = item.size_bytes;
    return out;
  }

  // What the data root's own files (configuration, metrics) weigh.
  std::uint64_t loose_files_in_home() {
    // Only regular files directly in home() count; subfolders and their contents are skipped,
    // which is what the report puts in other_app_files for an otherwise empty root.
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(home())) {
      if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
  }
};

// Each row is a, b and the expected sum; kMax - 5 + 10 would wrap to 4 in plain arithmetic but
// must give kMax.
TEST(SaturatingAdd, StopsAtTheLargestValue) {
  struct Case {
    std::uint64_t a, b, sum;
  };
  const std::vector<Case> cases = {
      {0, 0, 0}, {1, 2, 3}, {kMax - 1, 1, kMax}, {kMax, 1, kMax}, {kMax - 5, 10, kMax}, {kMax, kMax, kMax}};
  for (const auto& c : cases) EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

// Items must come in this fixed order with these keys, labels and paths; the two catch-all items
// point at the parent folders whose remainder they hold.
TEST_F(StorageUsageTest, AFreshDataRootHasEightFixedItemsAndOnlyItsOwnFiles) {
  const auto config = load_config();
  const StorageUsage usage = collect_storage_usage(env_, config);
  const std::string h = home().string();
  const OrderedJson json = storage_usage_to_ordered_json(usage);

  struct Expected {
    const char* key;
    const char* label;
    std::string path;
  };
  const std::vector<Expected> expected = {
      {"analysis_artifacts", "Total opened jams size", h + "/artifacts/jams"},
      {"exports", "Exports", h + "/artifacts/exports"},
      {"other_artifacts", "Other artifacts", h + "/artifacts"},
      {"runtime_in_use", "Runtime in use", h + "/runtime"},
      {"inactive_payload_cache", "Inactive payload cache", h + "/runtime/payloads"},
      {"database", "Database", h + "/db"},
      {"logs", "Logs", h + "/logs"},
      {"other_app_files", "Other app files", h},
  };
  ASSERT_EQ(json["items"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& item = json["items"][i];
    std::vector<std::string> keys;
    for (const auto& [k, v] : item.items()) keys.push_back(k);
    // Every item object must list its six fields in exactly this order, so the JSON keeps
    // insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"key", "label", "path", "size_bytes", "detail", "cleanup"}));
    EXPECT_EQ(item["key"], expected[i].key);
    EXPECT_EQ(item["label"], expected[i].label);
    EXPECT_EQ(item["path"], expected[i].path);
    // The first seven categories are empty here; only other_app_files, checked below, holds the
    // root's own files.
    if (i < 7) {
      EXPECT_EQ(item["size_bytes"], 0u) << expected[i].key;
    }
  }
  EXPECT_EQ(json["items"][1]["detail"], "Rendered previews and exported packs created from QUILLMARK.");
  EXPECT_EQ(json["items"][4]["cleanup"],
            "Startup prunes bundled leftovers automatically, and the updater keeps only one previous downloaded "
            "version by default.");
  EXPECT_EQ(json["items"][7]["cleanup"],
            "This should normally stay small. Growth here usually means a new file category was introduced.");
  // The catch-all must equal the loose files measured directly, and the total, the first JSON key,
  // equals it because every other item is zero.
  EXPECT_GT(usage.items[7].size_bytes, 0u);
  EXPECT_EQ(usage.items[7].size_bytes, loose_files_in_home());
  EXPECT_EQ(usage.total_bytes, usage.items[7].size_bytes);
  EXPECT_EQ(json.begin().key(), "total_bytes");
}

TEST_F(StorageUsageTest, EachCategoryCountsItsOwnFilesOnly) {
  const auto config = load_config();
  const std::uint64_t base = loose_files_in_home();
  file(home() / "artifacts" / "jams" / "j1" / "wave.bin", 100);
  file(home() / "artifacts" / "exports" / "pack.zip", 20);
  file(home() / "artifacts" / "other" / "x", 3);
  file(home() / "artifacts" / "loose", 4);
  install_active_payload("1.2.0");  // package.json "{}" (2 bytes) and an empty interpreter
  file(home() / "runtime" / "payloads" / "1.2.0" / "models.bin", 1000);
  file(home() / "runtime" / "payloads" / "1.1.0" / "old.bin", 500);
  file(home() / "runtime" / "payloads" / ".staging-1.3.0-1-2-3" / "part", 7000);
  // Not staging folders by name: counted as inactive payloads.
  file(home() / "runtime" / "payloads" / ".staging" / "a", 30);
  file(home() / "runtime" / "payloads" / ".stagingX" / "b", 40);
  // Neither a folder nor a plain folder: counted nowhere.
  file(home() / "runtime" / "payloads" / "stray-file", 9000);
  fs::create_directory_symlink(home() / "artifacts", home() / "runtime" / "payloads" / "linked");
  file(home() / "runtime" / "package-cache" / "c", 60);
  file(home() / "db" / "reel_hall.sqlite3", 8);
  file(home() / "logs" / "desktop.log", 9);
  file(home() / "notes.txt", 11);

  const auto s = sizes(collect_storage_usage(env_, config));
  // The active payload is the 2-byte package.json plus the 1000-byte model in the 1.2.0 folder;
  // the empty interpreter adds nothing.
  const std::uint64_t active = 2 + 1000;
  // The pointer's share is the length of the version text, five bytes, so this is 60 + 5 = 65.
  const std::uint64_t runtime_other = 60 + std::string("1.2.0").size();  // package cache and the pointer
  EXPECT_EQ(s.at("analysis_artifacts"), 100u);
  EXPECT_EQ(s.at("exports"), 20u);
  // 7 = 3 from artifacts/other plus 4 from the loose file in artifacts; jams and exports are left
  // out because they have their own items.
  EXPECT_EQ(s.at("other_artifacts"), 7u);
  // 1002 + 65 = 1067: the 7000-byte staging folder, the stray file and the linked folder count in
  // neither runtime item.
  EXPECT_EQ(s.at("runtime_in_use"), active + runtime_other);
  // Only the old 1.1.0 folder and the two misnamed dot folders: 570 bytes.
  EXPECT_EQ(s.at("inactive_payload_cache"), 500u + 30 + 40);
  EXPECT_EQ(s.at("database"), 8u);
  EXPECT_EQ(s.at("logs"), 9u);
  // base was measured before any writes; only notes.txt adds to it, since every other new file
  // sits in a folder owned by another item.
  EXPECT_EQ(s.at("other_app_files"), base + 11);
}

// With no active payload, in-use falls back to the runtime folder minus payloads, so only
// node/bin's 70 bytes count and the 5-byte staging folder is again left out.
TEST_F(StorageUsageTest, WithoutABootablePayloadTheRuntimeFolderItselfIsInUse) {
  const auto config = load_config();
  file(home() / "runtime" / "payloads" / "1.1.0" / "old.bin", 500);
  file(home() / "runtime" / "payloads" / "1.0.0" / "older.bin", 50);
  file(home() / "runtime" / "payloads" / ".staging-2" / "s", 5);
  file(home() / "runtime" / "node" / "bin", 70);
  const StorageUsage usage = collect_storage_usage(env_, config);
  EXPECT_EQ(usage.items[3].path, (home() / "runtime").string());
  EXPECT_EQ(usage.items[3].size_bytes, 70u);
  // No pointer: every non-staging payload folder is inactive.
  EXPECT_EQ(usage.items[4].size_bytes, 550u);
}

// Links to a 100000-byte folder and file, a link from jams back to home() and a db folder that is
// itself a link: following any of them would add 100000 bytes or recurse through home() without
// end.
TEST_F(StorageUsageTest, LinksCountNothingAndNeverLoop) {
  const auto config = load_config();
  file(root_ / "elsewhere" / "big", 100000);
  file(home() / "logs" / "real.log", 5);
  fs::create_directory_symlink(root_ / "elsewhere", home() / "logs" / "to-big-folder");
  fs::create_symlink(root_ / "elsewhere" / "big", home() / "logs" / "to-big-file");
  fs::create_directories(home() / "artifacts" / "jams");
  fs::create_directory_symlink(home(), home() / "artifacts" / "jams" / "loop");
  fs::create_directory_symlink(root_ / "elsewhere", home() / "db");

  const auto s = sizes(collect_storage_usage(env_, config));
  // Only real.log's 5 bytes; the two links inside logs add nothing.
  EXPECT_EQ(s.at("logs"), 5u);
  EXPECT_EQ(s.at("analysis_artifacts"), 0u);
  EXPECT_EQ(s.at("database"), 0u);
  // path_size on a link also returns zero, whether the link sits inside a folder or is itself the
  // measured path.
  EXPECT_EQ(path_size(env_, home() / "logs" / "to-big-folder"), 0u);
  EXPECT_EQ(path_size(env_, home() / "db"), 0u);
}

TEST_F(StorageUsageTest, UnreadableAndMissingPathsCountZero) {
  const auto config = load_config();
  EXPECT_EQ(path_size(env_, home() / "nothing-here"), 0u);
  // Both measuring functions give zero for a path that does not exist rather than failing.
  EXPECT_EQ(dir_size_excluding(env_, home() / "nothing-here", {}), 0u);
  file(home() / "artifacts" / "exports" / "a", 10);
  // Root reads every folder, so the unreadable case needs another user.
  if (::geteuid() != 0) {
    // With every permission removed the folder cannot be listed, and the size is zero instead of
    // an error or a partial count.
    fs::permissions(home() / "artifacts" / "exports", fs::perms::none);
    EXPECT_EQ(path_size(env_, home() / "artifacts" / "exports"), 0u);
    // Permissions are restored before the next check, which expects the full 10 bytes again.
    fs::permissions(home() / "artifacts" / "exports", fs::perms::owner_all);
  }
  EXPECT_EQ(path_size(env_, home() / "artifacts" / "exports"), 10u);
}

TEST_F(StorageUsageTest, ExclusionsMatchWholeEntriesOnly) {
  file(root_ / "f" / "runtime", 1);
  file(root_ / "f" / "runtime2", 2);
  file(root_ / "f" / "sub" / "runtime", 4);
  // Excluding f/runtime drops only that entry's 1 byte: runtime2 shares the prefix but not the
  // name, and sub/runtime has the name at another depth, so 2 + 4 = 6 remain.
  EXPECT_EQ(dir_size_excluding(env_, root_ / "f", {root_ / "f" / "runtime"}), 6u);
  // Excluding sub as well leaves only runtime2's 2 bytes.
  EXPECT_EQ(dir_size_excluding(env_, root_ / "f", {root_ / "f" / "runtime", root_ / "f" / "sub"}), 2u);
}

// Sparse files on a tmpfs reach sizes no real disk has, which shows the sum
// saturating instead of wrapping.
TEST_F(StorageUsageTest, SizesSaturateInsteadOfWrapping) {
  const fs::path shm = "/dev/shm";
  std::string pattern = (shm / "marrowby-storage-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern holds the new folder's path afterwards.
  if (!fs::is_directory(shm) || ::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path folder = pattern;
  // Each file is resized to 2^63 - 1 bytes; two sum to 2^64 - 2, which still fits, and the third
  // pushes past kMax, so the expected total is kMax. Since the files are sparse, passing also
  // shows that logical lengths are summed, not allocated blocks.
  const std::uint64_t huge = std::numeric_limits<std::int64_t>::max();
  bool made = true;
  for (const char* name : {"a", "b", "c"}) {
    file(folder / name, 0);
    std::error_code ec;
    fs::resize_file(folder / name, huge, ec);
    // One refused resize marks the setup as failed, and the size check is then skipped.
    made = made && !ec;
  }
  if (made) {
    EXPECT_EQ(path_size(env_, folder), kMax);
  }
  // The folder is removed before skipping, since GTEST_SKIP returns from the test body.
  fs::remove_all(folder);
  if (!made) GTEST_SKIP() << "the file system refuses sparse files this large";
}

// A folder on another file system (a mount point) is another disk's space:
// the walk does not cross into it. /dev holds /dev/shm as its own mount on
// most systems; a large sparse file there must not show up in /dev's size.
TEST_F(StorageUsageTest, TheWalkNeverCrossesIntoAnotherFileSystem) {
  struct stat dev {};
  struct stat shm {};
  // Different st_dev values show /dev/shm is a separate mount; otherwise the test has nothing to
  // show and skips.
  if (::stat("/dev", &dev) != 0 || ::stat("/dev/shm", &shm) != 0 || dev.st_dev == shm.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a mount of its own";
  }
  std::string pattern = "/dev/shm/marrowby-mount-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  // 2^50 bytes, far more than /dev normally holds, so any crossing into /dev/shm would lift /dev's
  // size to at least this.
  const std::uint64_t big = std::uint64_t{1} << 50;
  file(folder / "big", 0);
  std::error_code ec;
  fs::resize_file(folder / "big", big, ec);
  if (!ec) {
    // Inside its own file system the walk counts the sparse file in full; from /dev it stops at
    // the mount, and /dev/shm measured directly counts zero, as does dir_size_excluding from /dev.
    EXPECT_EQ(path_size(env_, folder), big);
    EXPECT_LT(path_size(env_, "/dev"), big);
    EXPECT_EQ(path_size(env_, "/dev/shm"), 0u);
    EXPECT_LT(dir_size_excluding(env_, "/dev", {}), big);
  }
  fs::remove_all(folder);
  // Cleanup runs first; the skip then reports why the resize failed.
  if (ec) GTEST_SKIP() << ec.message();
}

}  // namespace
}  // namespace marrowby::diagnostics
