/*
 * Runs the CMake user-install script against release archives built here and checks the links it
 * leaves in a scratch home. Each archive holds a bin/ executable that prints its version, so
 * launching through ~/.local/bin tells which version folder `current` names. The fixture builds
 * archives with tar, runs the script through cmake -P with ARCHIVE, VERSION and USER_HOME, and
 * lists the version root. A failing script surfaces as std::runtime_error from run_tool, which the
 * failure test expects.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/files.h"
#include "testkit/minisign_tool.h"

namespace marrowby {
namespace {

namespace fs = std::filesystem;

// A version folder's executable: a script that says which version it is.
std::string executable_of(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

// Each test gets a fresh folder holding the archive trees, the archives and the home folder the
// script installs into.
class InstallUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowby-install-user-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder; a null
    // answer means no folder was made.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    home_ = dir_ / "home";
    // The script installs each version as a folder under this root, beside the `current` link.
    root_ = home_ / ".local/lib/marrowby-desktop";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A release archive laid out like CPack's: bin/ and share/ at the top.
  fs::path archive(const std::string& version, bool with_executable = true, bool executable = true) {
    fs::path tree = dir_ / ("tree-" + version);
    fs::create_directories(tree / "bin");
    if (with_executable) {
      EXPECT_TRUE(testkit::write_file(tree / "bin/marrowby-desktop", executable_of(version)));
      // Mode 0644 drops the execute bits for the case of an executable that cannot run.
      fs::permissions(tree / "bin/marrowby-desktop", executable ? fs::perms(0755) : fs::perms(0644),
                      fs::perm_options::replace);
    }
    EXPECT_TRUE(testkit::create_folders(tree / "share/applications"));
    EXPECT_TRUE(testkit::write_file(tree / "share/applications/marrowby-desktop.desktop",
                                    "[Desktop Entry]\nType=Application\nName=Quillmark\nExec=marrowby-desktop\n"));
    EXPECT_TRUE(testkit::create_folders(tree / "share/icons/hicolor/scalable/apps"));
    EXPECT_TRUE(testkit::write_file(tree / "share/icons/hicolor/scalable/apps/marrowby-desktop.svg", "<svg/>"));
    fs::path out = dir_ / ("release-" + version + ".tar.gz");
    // bin and share become the archive's top-level entries.
    testkit::run_tool("tar", {"-C", tree.string(), "-czf", out.string(), "bin", "share"});
    return out;
  }

  void install(const fs::path& from, const std::string& version) {
    testkit::run_tool(MARROWBY_CMAKE_COMMAND, {"-DARCHIVE=" + from.string(), "-DVERSION=" + version,
                                               "-DUSER_HOME=" + home_.string(), "-P", MARROWBY_INSTALL_USER_SCRIPT});
  }

  // Runs the launcher link and answers its standard output, the printed version.
  std::string launch() { return testkit::run_tool((home_ / ".local/bin/marrowby-desktop").string(), {}); }

  std::vector<std::string> root_entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_, home_, root_;
};

TEST_F(InstallUserTest, EachInstallBecomesCurrentThroughRelativeLinksAndKeepsTheOthers) {
  install(archive("0.2.9"), "0.2.9");
  // `current` names the version folder by a bare relative name.
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.2.9");
  EXPECT_EQ(fs::read_symlink(home_ / ".local/bin/marrowby-desktop"),
            "../lib/marrowby-desktop/current/bin/marrowby-desktop");
  EXPECT_EQ(launch(), "0.2.9\n");

  install(archive("0.3.0-rc.1"), "0.3.0-rc.1");
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.3.0-rc.1");
  EXPECT_EQ(launch(), "0.3.0-rc.1\n");
  // Installing a newer version keeps the older folder.
  EXPECT_EQ(root_entries(), (std::vector<std::string>{"0.2.9", "0.3.0-rc.1", "current"}));

  // The desktop entry starts the launcher, whatever version is current; the
  // icon follows `current`.
  auto entry = testkit::read_file(home_ / ".local/share/applications/marrowby-desktop.desktop");
  ASSERT_TRUE(entry);
  // The Exec line is the only absolute path: the launcher in ~/.local/bin.
  EXPECT_NE(entry->find("\nExec=" + (home_ / ".local/bin/marrowby-desktop").string() + "\n"), std::string::npos)
      << *entry;
  EXPECT_TRUE(fs::is_regular_file(home_ / ".local/share/icons/hicolor/scalable/apps/marrowby-desktop.svg"));

  // The whole home can move: nothing points at an absolute path but the
  // desktop entry.
  fs::path moved = dir_ / "moved-home";
  // After the whole home moves, the relative links still resolve and the launcher finds the newest
  // version.
  fs::rename(home_, moved);
  EXPECT_EQ(testkit::run_tool((moved / ".local/bin/marrowby-desktop").string(), {}), "0.3.0-rc.1\n");
}

TEST_F(InstallUserTest, AnArchiveWithoutARunnableShellInstallsNothing) {
  install(archive("0.2.9"), "0.2.9");
  struct Case {
    std::string name;
    std::string version;
    bool with_executable;
    bool executable;
  };
  // One archive lacks the executable and one has it without execute permission; both installs must
  // fail.
  for (const Case& c : {Case{"no executable", "0.4.0", false, true}, Case{"not executable", "0.5.0", true, false}}) {
    SCOPED_TRACE(c.name);
    fs::path from = archive(c.version, c.with_executable, c.executable);
    EXPECT_THROW(install(from, c.version), std::runtime_error);
    // After a failed install `current`, the launched version and the root's entries are as before,
    // with no folder left for the rejected version.
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.2.9");
    EXPECT_EQ(launch(), "0.2.9\n");
    EXPECT_EQ(root_entries(), (std::vector<std::string>{"0.2.9", "current"}));
  }
}

TEST_F(InstallUserTest, InstallingTheSameVersionAgainReplacesItsFolder) {
  install(archive("0.2.9"), "0.2.9");
  // A stray file shows that reinstalling a version replaces its folder instead of merging into it.
  ASSERT_TRUE(testkit::write_file(root_ / "0.2.9/leftover", "from the first install"));
  install(archive("0.2.9"), "0.2.9");
  EXPECT_FALSE(fs::exists(root_ / "0.2.9/leftover"));
  EXPECT_EQ(root_entries(), (std::vector<std::string>{"0.2.9", "current"}));
  EXPECT_EQ(launch(), "0.2.9\n");
}

}  // namespace
}  // namespace marrowby
