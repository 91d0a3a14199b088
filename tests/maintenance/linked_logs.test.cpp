// The commands that empty or write the data root's logs folder, against a
// logs folder replaced by a symbolic link, and against log files that have
// another name.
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

// A log file of the data root that is also a file of the user's under
// another name: the clean-up never empties it through this name, so the
// user's file keeps its content; the data root's name goes.
TEST_F(LinkedLogsTest, ALogFileWithAnotherNameIsNeverEmptiedThroughIt) {
  // The three services' logs are emptied in place when they have one name;
  // every other log is deleted.
  for (const char* name : {"analysis-api.log", "control-plane.log", "web-ui.log", "browser-console.log"}) {
    SCOPED_TRACE(name);
    fs::remove_all(data_root_);
    fs::remove_all(outside());
    const fs::path mine = outside() / "thesis.txt";
    const std::string content = "chapter 1: on the care of logs\n";
    ASSERT_TRUE(testkit::create_folders(outside()));
    ASSERT_TRUE(testkit::write_file(mine, content));
    ASSERT_TRUE(testkit::create_folders(logs()));
    fs::create_hard_link(mine, logs() / name);
    write_bytes(logs() / "other.log", 10);
    const auto before = testkit::folder_tree(outside());

    auto answer = invoke("cleanup_logs");
    ASSERT_TRUE(answer) << answer.error();
    // Sizes are measured by path: the name that went counts.
    EXPECT_EQ(*answer, (OrderedJson{{"freed_bytes", content.size() + 10}}));
    EXPECT_EQ(testkit::folder_tree(outside()), before);
    EXPECT_EQ(fs::hard_link_count(mine), 1u);
    EXPECT_TRUE(fs::is_empty(logs()));
  }
}

}  // namespace

}  // namespace marrowby::maintenance::testing
