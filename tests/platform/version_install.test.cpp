// Installing a shell version beside the others: `current` switches only to a
// complete version, a failure at any step leaves it as it was, and the
// versions kept are the new one, the one before it and the running one.
#include "platform/version_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdlib.h>

#include "testkit/fake_env.h"

namespace marrowby::platform {
namespace {

namespace fs = std::filesystem;

// The fixture builds a temporary root holding one installed version, 0.2.9, with `current` linking
// to it, and keeps a FakeEnv that each test passes to install_version, roll_back and
// current_version. TearDown removes the root whatever a test left in it.
class VersionInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowby-versions-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    make_version(root / "0.2.9", "0.2.9");
    // The link target is the bare folder name, so it resolves relative to root, and current_link
    // compares against that bare name.
    fs::create_symlink("0.2.9", root / "current");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Writes the launcher script directly with std::ofstream rather than through env. The default
  // mode 0755 sets the execute bits.
  static void make_version(const fs::path& folder, const std::string& version, unsigned mode = 0755) {
    fs::create_directories(folder / "bin");
    std::ofstream(folder / "bin" / "marrowby-desktop") << "#!/bin/sh\necho " << version << "\n";
    fs::permissions(folder / "bin" / "marrowby-desktop", static_cast<fs::perms>(mode));
  }
  // A fill that lays out a complete version, through the Env as the real
  // extraction does.
  std::function<Status(const fs::path&)> complete(const std::string& version) {
    // `this` is captured to reach env, and version is copied, so the returned fill stays usable
    // after complete returns. Each step hands back the first failing Status unchanged, so the
    // install reports the step that stopped it.
    return [this, version](const fs::path& staging) -> Status {
      if (auto st = env.create_folders(staging / "bin"); !st) return st;
      if (auto st = env.write_file(staging / "bin" / "marrowby-desktop", "#!/bin/sh\necho " + version + "\n"); !st)
        return st;
      return env.set_permissions(staging / "bin" / "marrowby-desktop", 0755);
    };
  }
  // Names are sorted so expected vectors don't depend on directory order. The listing includes
  // hidden staging folders and the `current` link itself.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string current_link() const { return fs::read_symlink(root / "current").string(); }

  fs::path root;
  testkit::FakeEnv env;
};

// With no running version named, each install keeps only the new version and the one `current`
// pointed at before. The second install therefore drops 0.2.9.
TEST_F(VersionInstall, SwitchKeepsThePreviousVersionAndRollBackReturnsToIt) {
  auto first = install_version(env, root, "0.3.0", complete("0.3.0"));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->version, "0.3.0");
  EXPECT_EQ(first->previous, "0.2.9");
  EXPECT_EQ(current_link(), "0.3.0");  // relative, so the root can move
  EXPECT_EQ(entries(), (std::vector<std::string>{"0.2.9", "0.3.0", "current"}));

  auto second = install_version(env, root, "0.3.1", complete("0.3.1"));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->previous, "0.3.0");
  EXPECT_EQ(entries(), (std::vector<std::string>{"0.3.0", "0.3.1", "current"}));
  EXPECT_EQ(current_version(env, root), "0.3.1");

  // roll_back returns the version it switched to and removes nothing: all three entries remain
  // afterwards.
  auto back = roll_back(env, root);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, "0.3.0");
  EXPECT_EQ(current_link(), "0.3.0");
  EXPECT_EQ(entries(), (std::vector<std::string>{"0.3.0", "0.3.1", "current"}));

  // Removing 0.3.1 by hand leaves 0.3.0 as the only version folder. roll_back then fails with this
  // message and leaves the link as it was.
  fs::remove_all(root / "0.3.1");
  EXPECT_EQ(roll_back(env, root).error(), "Failed to roll back: no other version is installed");
  EXPECT_EQ(current_link(), "0.3.0");
}

TEST_F(VersionInstall, AFailureAtAnyStepLeavesCurrentAsItWas) {
  struct Case {
    std::string name;
    std::function<Status(const fs::path&)> fill;
    std::function<void()> inject = [] {};
    std::string error;
  };
  // Each case pairs a fill with an optional injected failure and the exact error it must produce.
  // Cases with nothing to inject pass a no-op.
  const Case cases[] = {
      {"the fill fails", [](const fs::path&) -> Status { return fail("Failed to extract bin: disk full"); }, [] {},
       "Failed to extract bin: disk full"},
      {"no executable", [](const fs::path&) -> Status { return ok(); }, [] {},
       "Failed to install 0.3.0: the update holds no executable bin/marrowby-desktop"},
      {"an executable without its execute bit",
       [this](const fs::path& staging) -> Status {
         // This builds a complete version, then drops the execute bits. The file exists, but 0644
         // gives the same message as a missing executable.
         if (auto st = complete("0.3.0")(staging); !st) return st;
         return env.set_permissions(staging / "bin" / "marrowby-desktop", 0644);
       },
       [] {}, "Failed to install 0.3.0: the update holds no executable bin/marrowby-desktop"},
      {"the move into place fails", complete("0.3.0"),
       [this] { env.fail_renames_to(root / "0.3.0", "Permission denied (os error 13)"); },
       "Failed to move 0.3.0 into place: Permission denied (os error 13)"},
      {"the link cannot be switched", complete("0.3.0"),
       [this] { env.fail_renames_to(root / "current", "Read-only file system (os error 30)"); },
       "Failed to switch to 0.3.0: Read-only file system (os error 30)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failures injected for one case are cleared first, so every case fails only at its own step.
    env.clear_failures();
    c.inject();
    auto installed = install_version(env, root, "0.3.0", c.fill);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(current_link(), "0.2.9");
    // No staging folder and no temporary link stays; a version folder that
    // was moved into place before the switch failed is complete.
    for (const auto& name : entries()) {
      // A case whose link switch failed may leave a 0.3.0 folder behind. It must still be whole,
      // holding the launcher.
      EXPECT_FALSE(name.starts_with(".staging-") || name.starts_with("current.tmp-")) << name;
      if (name == "0.3.0") {
        EXPECT_TRUE(fs::exists(root / name / "bin" / "marrowby-desktop"));
      }
    }
  }
  // The next attempt goes through and replaces what the failed one left.
  env.clear_failures();
  // This runs over whatever the failed cases left, including a possible complete 0.3.0 folder, and
  // still succeeds.
  auto installed = install_version(env, root, "0.3.0", complete("0.3.0"));
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(current_link(), "0.3.0");
}

TEST_F(VersionInstall, PruningKeepsTheRunningVersionAndLeavesForeignEntriesAndLiveStagingAlone) {
  for (auto v : {"0.2.5", "0.2.7", "0.2.8"}) make_version(root / v, v);
  fs::create_directories(root / "tools");
  std::ofstream(root / "notes.txt") << "x";
  // Staging and temporary-link names end in a process id and a counter. getppid names the parent
  // of this test process, which is alive, so this folder counts as live and must survive pruning.
  const std::string live = ".staging-0.4.0-" + std::to_string(::getppid()) + "-1";
  const std::string dead = ".staging-0.2.6-4000000000-1";  // no such process id
  const std::string dead_link = "current.tmp-4000000001-2";
  fs::create_directories(root / live);
  fs::create_directories(root / dead / "bin");
  fs::create_symlink("0.2.5", root / dead_link);

  // 0.2.7 is passed as running, so it stays beside 0.2.9 (the previous version) and 0.3.0. 0.2.5,
  // 0.2.8, the dead staging folder and the dead link are all removed. tools and notes.txt are not
  // version names and are left alone.
  auto installed = install_version(env, root, "0.3.0", complete("0.3.0"), {"0.2.7"});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // '.' sorts before digits, so the live staging folder comes first in the sorted listing.
  EXPECT_EQ(entries(), (std::vector<std::string>{live, "0.2.7", "0.2.9", "0.3.0", "current", "notes.txt", "tools"}));
}

TEST_F(VersionInstall, TheCurrentVersionIsNotInstalledTwiceAndOnlyVersionNamesAreAccepted) {
  bool filled = false;
  // Installing the version `current` already names succeeds without calling the fill, so filled
  // stays false.
  auto again = install_version(env, root, "0.2.9", [&](const fs::path&) -> Status {
    filled = true;
    return ok();
  });
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(filled);
  EXPECT_EQ(current_link(), "0.2.9");

  // Each name breaks the version rule differently: a parent escape, the link's own name, a
  // two-part version and a staging prefix. Every one gets the same message and leaves the root
  // unchanged.
  for (auto bad : {"../0.3.0", "current", "0.3", ".staging-1.0.0"}) {
    SCOPED_TRACE(bad);
    auto refused = install_version(env, root, bad, complete(bad));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Failed to install " + std::string(bad) + ": it is not a semantic version");
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"0.2.9", "current"}));
}

}  // namespace
}  // namespace marrowby::platform
