/*
 * Tests the functions that name the user's home, data, cache, download and temporary folders from
 * environment variables and from a user-dirs.dirs file. The fixture saves and unsets the five
 * variables these functions read and points HOME at a fresh temporary folder. It restores the
 * saved variables afterwards, so each test sees only what it sets itself.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace marrowby::platform {
namespace {

namespace fs = std::filesystem;

// Sets and clears variables for one test and puts them back afterwards.
class KnownFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowby-folders-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // nullopt records that a variable was unset, so TearDown unsets it again instead of setting it
    // to an empty string.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  // Puts every saved variable back before removing the folder, so later tests see the process's
  // original environment.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The temporary ofstream truncates any earlier file and is flushed when it is destroyed at the
  // end of the statement, so the text is on disk before the next lookup.
  void write_user_dirs(const fs::path& config_dir, const std::string& text) {
    fs::create_directories(config_dir);
    std::ofstream(config_dir / "user-dirs.dirs") << text;
  }
  fs::path home() const { return root_ / "home"; }

  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(KnownFoldersTest, BaseDirectoriesFromXdgOrHome) {
  // With only HOME set, the data and cache folders fall back to .local/share and .cache under it.
  EXPECT_EQ(user_profile_dir(), home());
  EXPECT_EQ(roaming_app_data_dir(), home() / ".local/share");
  EXPECT_EQ(local_app_data_dir(), home() / ".cache");

  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  ::setenv("XDG_CACHE_HOME", "/srv/cache", 1);
  EXPECT_EQ(roaming_app_data_dir(), fs::path("/srv/data"));
  EXPECT_EQ(local_app_data_dir(), fs::path("/srv/cache"));

  // Empty and relative values are not valid XDG settings.
  ::setenv("XDG_DATA_HOME", "", 1);
  ::setenv("XDG_CACHE_HOME", "cache", 1);
  // An empty or relative value falls back exactly as if the variable were unset.
  EXPECT_EQ(roaming_app_data_dir(), home() / ".local/share");
  EXPECT_EQ(local_app_data_dir(), home() / ".cache");

  ::unsetenv("HOME");
  // Without HOME every folder derived from it is unknown, downloads included, even though a
  // user-dirs file may exist.
  EXPECT_EQ(user_profile_dir(), std::nullopt);
  EXPECT_EQ(roaming_app_data_dir(), std::nullopt);
  EXPECT_EQ(local_app_data_dir(), std::nullopt);
  EXPECT_EQ(downloads_dir(), std::nullopt);
}

TEST_F(KnownFoldersTest, DownloadsFromUserDirsFile) {
  // When no user-dirs file exists, the fallback is Downloads under the home folder.
  EXPECT_EQ(downloads_dir(), home() / "Downloads");  // no user-dirs file

  struct Case {
    std::string file;
    fs::path expected;
  };
  // A value is taken only when it is double-quoted and either absolute or starting with "$HOME/",
  // and the last matching line wins. Commented lines, other names such as XDG_DOWNLOAD_DIRS,
  // "$HOMEX" and unquoted values all fall back to Downloads.
  const std::vector<Case> cases = {
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fichiers\"\n", home() / "Fichiers"},
      {"XDG_DOWNLOAD_DIR=\"/mnt/big/dl\"\n", "/mnt/big/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home()},
      {"  XDG_DOWNLOAD_DIR = \"$HOME/a b\"\n", home() / "a b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"\n", home() / "two"},
      {"#XDG_DOWNLOAD_DIR=\"$HOME/x\"\n", home() / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", home() / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/y\"\n", home() / "Downloads"},
      {"XDG_DOWNLOAD_DIRS=\"$HOME/z\"\n", home() / "Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", home() / "Downloads"},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same file, so nothing from an earlier case remains.
    write_user_dirs(home() / ".config", c.file);
    EXPECT_EQ(downloads_dir(), c.expected) << c.file;
  }

  ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
  // home/.config still holds the last case's unquoted line, which would give Downloads; getting
  // FromConfigHome shows the file is read from XDG_CONFIG_HOME instead.
  write_user_dirs(root_ / "cfg", "XDG_DOWNLOAD_DIR=\"$HOME/FromConfigHome\"\n");
  EXPECT_EQ(downloads_dir(), home() / "FromConfigHome");
}

TEST_F(KnownFoldersTest, TempFolder) {
  // TMPDIR is unset by the fixture, so /tmp is used; a relative TMPDIR is ignored the same way.
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
  ::setenv("TMPDIR", "/var/tmp/mine", 1);
  EXPECT_EQ(temp_dir(), fs::path("/var/tmp/mine"));
  ::setenv("TMPDIR", "rel", 1);
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
}

}  // namespace
}  // namespace marrowby::platform
