// The downloads and export folders, and the migration answers.
#include <gtest/gtest.h>

#include <optional>

#include "maintenance/fixture.h"

namespace marrowby::maintenance::testing {

namespace {

class FoldersTest : public MaintenanceTest {};

// Each case deletes the config folder first, so a previous case's user-dirs.dirs cannot leak into
// the next one.
TEST_F(FoldersTest, TheDownloadsFolderIsFoundCreatedAndAnswered) {
  struct Case {
    const char* name;
    std::optional<std::string> user_dirs;  // content of user-dirs.dirs
    std::string expected_relative;         // under HOME
  };
  // "$HOME" in a line stands for the home folder; without a file, or without an XDG_DOWNLOAD_DIR
  // line, the answer falls back to HOME/Downloads.
  const Case cases[] = {
      {"no user-dirs file", std::nullopt, "Downloads"},
      {"moved under the home folder", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
       "Fetched"},
      {"a later line wins", "XDG_DOWNLOAD_DIR=\"$HOME/One\"\nXDG_DOWNLOAD_DIR=\"$HOME/Two\"\n", "Two"},
      {"no download line", "# nothing\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", "Downloads"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_ / "config");
    if (c.user_dirs) {
      fs::create_directories(home_ / "config");
      ASSERT_TRUE(env_->write_file(home_ / "config" / "user-dirs.dirs", *c.user_dirs));
    }
    const fs::path expected = home_ / c.expected_relative;
    // Deleting the expected folder first shows the command creates it rather than finding it.
    fs::remove_all(expected);  // deleted by the user: made again
    auto answer = invoke("get_downloads_folder_path");
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(*answer, expected.string()) << c.name;
    EXPECT_TRUE(fs::is_directory(expected)) << c.name;
  }

  // An absolute folder elsewhere, with missing parents.
  const fs::path elsewhere = tmp_ / "disk2" / "dl";
  // The config folder still exists here because the last case wrote one; the new line names an
  // absolute folder outside HOME whose parent disk2 does not exist yet.
  ASSERT_TRUE(
      env_->write_file(home_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + elsewhere.string() + "\"\n"));
  auto opened = invoke("open_downloads_folder");
  ASSERT_TRUE(opened) << opened.error();
  // A successful open answers JSON null rather than a path.
  EXPECT_EQ(*opened, nullptr);
  EXPECT_TRUE(fs::is_directory(elsewhere));
  // The host records every path handed to its opener; exactly one, the created folder, must be
  // there.
  EXPECT_EQ(host_->opened(), std::vector<std::string>{elsewhere.string()});
}

TEST_F(FoldersTest, FolderCommandsAnswerTheirErrorTexts) {
  struct Case {
    const char* name;
    const char* command;
    std::function<void()> setup;
    std::string expected;
  };
  // A file where a folder goes answers what mkdir says of that name.
  const Case cases[] = {
      {"downloads without a home", "get_downloads_folder_path", [&] { env_->unset_var("HOME"); },
       "Failed to resolve downloads directory: unknown path"},
      {"open downloads without a home", "open_downloads_folder", [&] { env_->unset_var("HOME"); },
       "Failed to resolve downloads directory: unknown path"},
      {"downloads blocked by a file", "get_downloads_folder_path", [&] { write_bytes(home_ / "Downloads", 1); },
       "Failed to create downloads directory: File exists (os error 17)"},
      {"open downloads blocked by a file", "open_downloads_folder", [&] { write_bytes(home_ / "Downloads", 1); },
       "Failed to create downloads directory: File exists (os error 17)"},
      {"export without a home", "get_default_export_path", [&] { env_->unset_var("HOME"); },
       "Failed to resolve home directory: unknown path"},
      {"export blocked by a file named Tallowmere", "get_default_export_path",
       [&] { write_bytes(home_ / "Tallowmere", 1); }, "Failed to create exports directory: File exists (os error 17)"},
  };
  // Some setups unset HOME, so every case starts again from an empty home folder and a HOME
  // variable pointing at it.
  for (const auto& c : cases) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    env_->set_var("HOME", home_.string());
    c.setup();
    auto answer = invoke(c.command);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.expected) << c.name;
    // No failing case may leave an exports folder behind.
    EXPECT_FALSE(fs::exists(home_ / "Tallowmere" / "exports")) << c.name;
  }
  // None of the failing open commands reached the host's opener.
  EXPECT_TRUE(host_->opened().empty());
}

TEST_F(FoldersTest, TheExportFolderIsCreatedOnceAndAnsweredAlike) {
  auto first = invoke("get_default_export_path");
  ASSERT_TRUE(first) << first.error();
  // The export folder is HOME/Tallowmere/exports.
  EXPECT_EQ(*first, (home_ / "Tallowmere" / "exports").string());
  EXPECT_TRUE(fs::is_directory(home_ / "Tallowmere" / "exports"));
  // A file placed between the two calls shows the second call neither recreates nor empties the
  // folder.
  write_bytes(home_ / "Tallowmere" / "exports" / "song.wav", 5);
  auto second = invoke("get_default_export_path");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read(home_ / "Tallowmere" / "exports" / "song.wav"), "xxxxx");
}

TEST_F(FoldersTest, APathThatIsNotUtf8IsAnsweredWithReplacementCharacters) {
  // The byte 0xFF is invalid in UTF-8, so the home path cannot be answered as it stands.
  const fs::path odd_home = tmp_ / "caf\xFF";
  fs::create_directories(odd_home);
  env_->set_var("HOME", odd_home.string());
  auto answer = invoke("get_default_export_path");
  ASSERT_TRUE(answer) << answer.error();
  // The answer carries the UTF-8 replacement character, while the folder on disk is created under
  // the real byte.
  EXPECT_EQ(*answer, (tmp_ / "caf\xEF\xBF\xBD" / "Tallowmere" / "exports").string());
  EXPECT_TRUE(fs::is_directory(odd_home / "Tallowmere" / "exports"));
}

TEST_F(FoldersTest, OpeningTheDownloadsFolderAnswersTheOpenersTextUnchanged) {
  // The opener is made to fail; its text must come back without any prefix added.
  host_->on_open([](const std::string&) -> Status { return fail("Failed to open it: No such file or directory"); });
  auto answer = invoke("open_downloads_folder");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Failed to open it: No such file or directory");
}

TEST_F(FoldersTest, MigrationAnswersAreFixedAndTouchNothing) {
  // Two rounds show the answers stay the same after a first call.
  for (int round = 0; round < 2; ++round) {
    auto check = invoke("check_migration");
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ(*check, nullptr);
    auto run = invoke("run_migration");
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "No legacy data found");
  }
  // Neither migration command creates the data root or anything else in the home folder.
  EXPECT_FALSE(fs::exists(data_root_));
  EXPECT_TRUE(fs::is_empty(home_));
}

}  // namespace

}  // namespace marrowby::maintenance::testing
