/*
 * Gives each test its own home by really changing the process environment, and puts it back
 * afterwards. ScopedEnv records a variable's value before its first change and restores all of
 * them when destroyed. TempHomeTest makes a fresh temporary folder, points HOME and XDG_DATA_HOME
 * into it and clears MARROWBY_RESOURCE_DIR. Its TearDown removes the folder, and its env_ member
 * restores the variables when the fixture object is destroyed.
 */
#pragma once
// A fixture that gives each test its own home: HOME and XDG_DATA_HOME point
// into a fresh temporary folder, the resource override is cleared, and all
// three are restored afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/io.h"

namespace marrowby::testing_env {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    // Only the first change to a name is recorded, so setting a variable twice still restores the
    // value from before the first change.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    // A variable that was absent is stored as nullopt, so the destructor unsets it instead of
    // setting it to an empty string.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowby-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    data_home_ = root_ / "data";
    fs::create_directories(home_);
    env_.set("HOME", home_.string());
    env_.set("XDG_DATA_HOME", data_home_.string());
    env_.unset("MARROWBY_RESOURCE_DIR");
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full rights on the root again so remove_all can enter folders a test made
    // unreadable; errors land in ec and are ignored, so cleanup never fails a test.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  fs::path data_root() const { return data_home_ / "marrowby-desktop"; }

  static std::string read(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string("<unreadable: ") + r.error() + ">";
  }
  static void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file(p, bytes));
  }

  ScopedEnv env_;
  fs::path root_;
  fs::path home_;
  fs::path data_home_;
};

}  // namespace marrowby::testing_env
