#pragma once
// A fixture that gives each test a door of its own: a FakeEnv whose HOME and
// XDG_DATA_HOME name folders in a fresh temporary folder (removed afterwards)
// and whose clock stands still until the test moves it. The process
// environment is never changed.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "config/config_store.h"
#include "testkit/fake_env.h"
#include "testkit/files.h"

namespace marrowby::config::testing {

using testkit::read_file;
using testkit::write_file;

namespace fs = std::filesystem;

// 2025-01-01 00:00:00 UTC, where a FakeEnv's wall clock starts.
inline constexpr std::uint64_t kFakeNow = 1735689600;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowby-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    data_home_ = root_ / "data";
    fs::create_directories(home_);
    env_.set_var("HOME", home_.string());
    env_.set_var("XDG_DATA_HOME", data_home_.string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  fs::path data_root() const { return data_home_ / "marrowby-desktop"; }
  ConfigStore store() { return ConfigStore(env_); }

  static std::string read(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string("<unreadable: ") + r.error() + ">";
  }
  static void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file(p, bytes));
  }

  testkit::FakeEnv env_;
  fs::path root_;
  fs::path home_;
  fs::path data_home_;
};

}  // namespace marrowby::config::testing
