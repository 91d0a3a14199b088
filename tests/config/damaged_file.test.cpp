#include "config/damaged_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config_fixture.h"

namespace marrowby::config::testing {
namespace {

class DamagedFileTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(data_root());
  }
  fs::path file() const { return data_root() / "kpi-stats.json"; }
  fs::path copy_named(const std::string& suffix) const {
    return data_root() / ("kpi-stats.json.corrupt-" + std::to_string(kFakeNow) + suffix);
  }
  // Everything in the data root but the file itself: name to content (links
  // as "link").
  std::map<std::string, std::string> beside() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(data_root())) {
      if (e.path() == file()) continue;
      out[e.path().filename().string()] = fs::is_symlink(e.symlink_status()) ? "link" : read(e.path());
    }
    return out;
  }
  // keep_damaged_copy, with what it printed.
  Result<fs::path> keep(std::string_view bytes, std::string* said = nullptr) {
    ::testing::internal::CaptureStderr();
    auto kept = keep_damaged_copy(env_, file(), bytes);
    std::string printed = ::testing::internal::GetCapturedStderr();
    if (said) *said = printed;
    return kept;
  }
};

// A file whose save keeps failing is offered for keeping again and again:
// bytes a copy already holds are never written a second time. Only the
// regular files named as this module names its copies count: a link is never
// read (nor written through), and a user's own file that merely starts like a
// copy is neither compared nor counted.
TEST_F(DamagedFileTest, TheSameBytesAreKeptOnce) {
  const std::string large(3 * 1024 * 1024 + 17, 'x');  // more than one piece of the comparison
  const fs::path outside = root_ / "outside.txt";
  write(outside, large);
  fs::create_symlink(outside, copy_named(""));
  write(data_root() / "kpi-stats.json.corrupt-backup", large);
  write(data_root() / "kpi-stats.json.corrupt-1-2-3", large);
  write(data_root() / "desktop-config.json.corrupt-1", large);
  const auto planted = beside();

  std::string said;
  auto first = keep(large, &said);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, copy_named("-1"));
  EXPECT_EQ(said, "[config] kept the unreadable kpi-stats.json as " + first->string() + " before replacing it\n");
  for (int again = 0; again < 4; ++again) {
    auto kept = keep(large, &said);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, *first);
    EXPECT_EQ(said, "");
  }
  auto expected = planted;
  expected[first->filename().string()] = large;
  EXPECT_EQ(beside(), expected);
  EXPECT_EQ(read(outside), large);

  // The same length with other bytes, and a longer or shorter text with the
  // same beginning, are other contents.
  std::string other = large;
  other.back() = 'y';
  const std::string longer = large + "x";
  const std::string shorter = large.substr(0, large.size() - 1);
  for (const std::string& bytes : {other, longer, shorter}) {
    auto kept = keep(bytes);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_NE(*kept, *first);
    EXPECT_EQ(read(*kept), bytes);
  }
  EXPECT_EQ(beside().size(), planted.size() + 4);
}

// At most kDamagedCopiesKept copies of one file: past that nothing more is
// written, nothing is removed, and the text says why.
TEST_F(DamagedFileTest, CopiesOfOneFileAreBounded) {
  std::vector<fs::path> copies;
  for (std::size_t i = 0; i < kDamagedCopiesKept; ++i) {
    auto kept = keep("damaged " + std::to_string(i));
    ASSERT_TRUE(kept) << kept.error();
    copies.push_back(*kept);
  }
  const auto before = beside();
  ASSERT_EQ(before.size(), kDamagedCopiesKept);

  std::string said;
  auto refused = keep("damaged once more", &said);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::to_string(kDamagedCopiesKept) +
                                 " copies of it are kept already (kpi-stats.json.corrupt-*); remove those no longer "
                                 "needed");
  EXPECT_EQ(said, "");
  EXPECT_EQ(beside(), before);

  // Bytes already kept are still found, whatever the count.
  auto known = keep("damaged 3");
  ASSERT_TRUE(known) << known.error();
  EXPECT_EQ(*known, copies[3]);

  // Another file's copies are its own.
  ::testing::internal::CaptureStderr();
  auto other = keep_damaged_copy(env_, data_root() / "desktop-config.json", "damaged once more");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(other) << other.error();

  // Once the user removes one, a new copy can be kept again.
  fs::remove(copies[0]);
  auto after_removal = keep("damaged once more");
  ASSERT_TRUE(after_removal) << after_removal.error();
  EXPECT_EQ(read(*after_removal), "damaged once more");
}

}  // namespace
}  // namespace marrowby::config::testing
