/*
 * Checks that find_install_location tells a per-user versioned installation apart from other
 * layouts, using a fake environment whose executable path points into a temporary folder tree.
 * Each case builds files and symbolic links under a fresh folder and sets the executable path. It
 * then compares either the managed details or the reason text, and also what restart_executable
 * gives back. SetUp and TearDown are called again inside the loop, so each case starts from an
 * empty folder while env_ carries over.
 */
#include "platform/install_location.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "testkit/fake_env.h"
#include "testkit/files.h"

namespace marrowby::platform {
namespace {

namespace fs = std::filesystem;

// Holds one temporary folder per case and a fake environment that stands in for the process's own.
class InstallLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing six X characters in place, so the pattern must be a writable
    // buffer ending in them; data() on a std::string gives that buffer.
    std::string pattern = (fs::temp_directory_path() / "marrowby-install-XXXXXX").string();
    // ASSERT in a void function only leaves SetUp, so a failed mkdtemp leaves dir_ unchanged and
    // the test reports the failure.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // The error_code form of remove_all does not throw, so a folder that is already gone or was
  // never made is ignored.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Creates the parent folders first, then a one-byte file, because the cases list deep paths such
  // as lib/app/0.2.9/bin.
  void file(const fs::path& relative) {
    ASSERT_TRUE(testkit::create_folders((dir_ / relative).parent_path()));
    ASSERT_TRUE(testkit::write_file(dir_ / relative, "x"));
  }
  // The target is stored as written, so a relative target such as "0.2.9" resolves against the
  // link's own folder, lib/app, not against the test folder.
  void link(const std::string& target, const fs::path& relative) {
    ASSERT_TRUE(testkit::create_folders((dir_ / relative).parent_path()));
    fs::create_symlink(target, dir_ / relative);
  }

  fs::path dir_;
  // Kept across cases, because only dir_ is recreated; each case overwrites its executable path
  // before the lookup.
  testkit::FakeEnv env_;
};

TEST_F(InstallLocationTest, RecognisesOnlyAPerUserVersionFolderWithACurrentLink) {
  struct Case {
    std::string name;
    std::vector<std::string> files;                          // relative to the test folder
    std::vector<std::pair<std::string, std::string>> links;  // target, link
    std::string executable;                                  // relative
    // Whether location->managed must be set; the version fields are checked only when it is, and
    // reason only when it is not.
    bool managed;
    std::string running_version;
    std::string current_version;
    std::string reason;  // with {dir} for the test folder
  };
  // For example, "../../elsewhere" written at lib/app/current resolves to {dir}/elsewhere, outside
  // lib/app, so the installation still counts as managed but current_version is empty.
  const std::vector<Case> cases = {
      {"current names the running version",
       {"lib/app/0.2.9/bin/marrowby-desktop"},
       {{"0.2.9", "lib/app/current"}},
       "lib/app/0.2.9/bin/marrowby-desktop",
       true,
       "0.2.9",
       "0.2.9",
       ""},
      {"a newer version installed since the start",
       {"lib/app/0.2.9/bin/marrowby-desktop", "lib/app/0.3.0-rc.1/bin/marrowby-desktop"},
       {{"0.3.0-rc.1", "lib/app/current"}},
       "lib/app/0.2.9/bin/marrowby-desktop",
       true,
       "0.2.9",
       "0.3.0-rc.1",
       ""},
      {"current leaving the versions root names no version",
       {"lib/app/0.2.9/bin/marrowby-desktop", "elsewhere/bin/marrowby-desktop"},
       {{"../../elsewhere", "lib/app/current"}},
       "lib/app/0.2.9/bin/marrowby-desktop",
       true,
       "0.2.9",
       "",
       ""},
      {"current naming a missing folder",
       {"lib/app/0.2.9/bin/marrowby-desktop"},
       {{"0.4.0", "lib/app/current"}},
       "lib/app/0.2.9/bin/marrowby-desktop",
       true,
       "0.2.9",
       "",
       ""},
      {"a version folder without a current link",
       {"lib/app/0.2.9/bin/marrowby-desktop"},
       {},
       "lib/app/0.2.9/bin/marrowby-desktop",
       false,
       "",
       "",
       "this shell runs from {dir}/lib/app/0.2.9/bin/marrowby-desktop, outside a per-user installation, and "
       "cannot update itself"},
      {"a current file that is no link",
       {"lib/app/0.2.9/bin/marrowby-desktop", "lib/app/current"},
       {},
       "lib/app/0.2.9/bin/marrowby-desktop",
       false,
       "",
       "",
       "this shell runs from {dir}/lib/app/0.2.9/bin/marrowby-desktop, outside a per-user installation, and "
       "cannot update itself"},
      {"a system prefix beside a current link",
       {"usr/bin/marrowby-desktop"},
       {{"usr", "current"}},
       "usr/bin/marrowby-desktop",
       false,
       "",
       "",
       "this shell runs from {dir}/usr/bin/marrowby-desktop, outside a per-user installation, and cannot update "
       "itself"},
      {"another executable of a version folder",
       {"lib/app/0.2.9/bin/marrowby-ctl"},
       {{"0.2.9", "lib/app/current"}},
       "lib/app/0.2.9/bin/marrowby-ctl",
       false,
       "",
       "",
       "this shell runs from {dir}/lib/app/0.2.9/bin/marrowby-ctl, outside a per-user installation, and cannot "
       "update itself"},
      {"a build tree",
       {"build/marrowby-desktop", "build/CMakeCache.txt"},
       {},
       "build/marrowby-desktop",
       false,
       "",
       "",
       "this shell runs from the build tree {dir}/build and cannot update itself"},
      {"a sub-folder of a build tree",
       {"build/bin/marrowby-desktop", "build/CMakeCache.txt"},
       {},
       "build/bin/marrowby-desktop",
       false,
       "",
       "",
       "this shell runs from the build tree {dir}/build/bin and cannot update itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first TearDown removes the folder made by the fixture's own SetUp; the framework's
    // TearDown after the test removes the last case's folder.
    TearDown();
    SetUp();
    for (const auto& f : c.files) file(f);
    for (const auto& [target, at] : c.links) link(target, at);
    env_.set_executable_path(dir_ / c.executable);

    auto location = find_install_location(env_);
    // location is a result type; its error text is printed only when the lookup itself failed.
    ASSERT_TRUE(location) << location.error();
    EXPECT_EQ(location->executable, dir_ / c.executable);
    // ASSERT rather than EXPECT, so *location->managed is never dereferenced when it is absent.
    ASSERT_EQ(location->managed.has_value(), c.managed);
    if (c.managed) {
      const auto& m = *location->managed;
      EXPECT_EQ(m.versions_root, dir_ / "lib/app");
      EXPECT_EQ(m.current_link, dir_ / "lib/app/current");
      EXPECT_EQ(m.running_version, c.running_version);
      EXPECT_EQ(m.running_folder, dir_ / "lib/app" / c.running_version);
      EXPECT_EQ(m.current_version, c.current_version);
      EXPECT_EQ(location->cannot_update_reason, "");
      // Restarting goes through the current link and not the running folder. In the "newer
      // version" case, 0.2.9 is running while the restart path leads to 0.3.0-rc.1.
      EXPECT_EQ(restart_executable(*location), dir_ / "lib/app/current/bin/marrowby-desktop");
    } else {
      std::string reason = c.reason;
      // Each reason text holds exactly one {dir}, and 5 is that marker's length.
      reason.replace(reason.find("{dir}"), 5, dir_.string());
      EXPECT_EQ(location->cannot_update_reason, reason);
      // Outside a managed installation, restarting runs the same executable again.
      EXPECT_EQ(restart_executable(*location), dir_ / c.executable);
    }
  }
}

}  // namespace
}  // namespace marrowby::platform
