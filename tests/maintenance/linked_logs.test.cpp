// The commands that empty or write the data root's logs folder, against a
// logs folder replaced by a symbolic link.
#include <gtest/gtest.h>

#include <string>

#include "maintenance/fixture.h"
#include "testkit/files.h"

namespace marrowby::maintenance::testing {

namespace {

class LinkedLogsTest : public MaintenanceTest {
 public:
  fs::path logs() const { return data_root_ / "logs"; }
  // A folder of the user's beside the data root.
  fs::path outside() const { return tmp_ / "outside"; }
  std::string refusal() const {
    return logs().string() +
           " is a symbolic link: the shell writes only inside the data root's own folders. Remove the link to "
           "continue.";
  }
};

// Each command meets a logs folder that is a link, to a folder of the user's
// full of files named like the shell's logs, or to a folder not there yet:
// it answers the refusal, and nothing behind the link is emptied, removed,
// written or created.
TEST_F(LinkedLogsTest, ALinkedLogsFolderIsRefusedAndWhatItLeadsToIsUntouched) {
  struct Command {
    const char* name;
    OrderedJson args;
  };
  const Command commands[] = {
      {"cleanup_logs", OrderedJson::object()},
      {"log_browser_event", {{"level", "error"}, {"message", "from the page"}}},
  };
  struct Link {
    const char* name;
    bool target_exists;
  };
  const Link links[] = {{"to a folder of the user's", true}, {"to a folder not there", false}};
  for (const auto& command : commands) {
    for (const auto& link : links) {
      SCOPED_TRACE(std::string(command.name) + ", " + link.name);
      fs::remove_all(data_root_);
      fs::remove_all(outside());
      const fs::path target = outside() / "Projects";
      if (link.target_exists) {
        ASSERT_TRUE(testkit::create_folders(target / "sub"));
        for (const char* name : {"analysis-api.log", "control-plane.log", "web-ui.log", "browser-console.log",
                                 "native-audio.log", "notes.log"}) {
          ASSERT_TRUE(testkit::write_file(target / name, std::string("kept: ") + name + "\n"));
        }
        ASSERT_TRUE(testkit::write_file(target / "sub" / "deep.log", "kept too\n"));
      } else {
        ASSERT_TRUE(testkit::create_folders(outside()));
      }
      fs::create_directories(data_root_);
      fs::create_directory_symlink(target, logs());
      const auto before = testkit::folder_tree(outside());

      auto answer = invoke(command.name, command.args);
      EXPECT_EQ(answer ? "an answer: " + dump_compact(*answer) : answer.error(), refusal());
      EXPECT_EQ(testkit::folder_tree(outside()), before);
      EXPECT_TRUE(fs::is_symlink(logs()));
    }
  }
}

}  // namespace

}  // namespace marrowby::maintenance::testing
