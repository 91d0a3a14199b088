/*
 * Checks refuse_linked_data_folder against five kinds of path under the fixture's temporary root.
 * A missing path, a folder and a plain file pass. A link to a real folder and a dangling link are
 * refused with one fixed text that names the path.
 */
#include "config/data_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config_fixture.h"

namespace marrowby::config::testing {
namespace {

class DataFoldersTest : public StoreTest {};

TEST_F(DataFoldersTest, OnlyASymbolicLinkIsRefusedAndTheTextNamesIt) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(root_ / "folder");
  fs::create_symlink(outside, root_ / "linked");
  // A dangling link is refused too, which shows the check looks at the link itself and not at what
  // it points to.
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  write(root_ / "file", "x");

  struct Case {
    const char* name;
    bool refused;
  };
  for (const Case& c : {Case{"missing", false}, Case{"folder", false}, Case{"file", false}, Case{"linked", true},
                        Case{"dangling", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / c.name;
    Status st = refuse_linked_data_folder(env_, folder);
    ASSERT_EQ(!st, c.refused);
    if (c.refused) {
      EXPECT_EQ(st.error(), folder.string() +
                                " is a symbolic link: the shell writes only inside the data root's own folders. "
                                "Remove the link to continue.");
    }
  }
  // The link's target stays empty, so checking a path never creates anything through a link.
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace marrowby::config::testing
