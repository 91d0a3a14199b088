#pragma once
// A scratch data root for the runtime layout's probes: a fresh temporary
// folder (removed afterwards), a FakeEnv with no variables of its own but the
// resource folder the test names, and helpers to lay out payload folders.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "testkit/fake_env.h"
#include "testkit/files.h"

namespace marrowby::runtime_layout::testing {

using testkit::write_file;

namespace fs = std::filesystem;

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowby-layout-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    config_.reelhall_home = root_ / "data";
    // No resources beside a pretend executable, so only a test's own
    // resource folder counts.
    env_.set_executable_path(root_ / "bin" / "marrowby-desktop");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path runtime() const { return config_.reelhall_home / "runtime"; }
  fs::path payloads() const { return runtime() / "payloads"; }

  static void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file(p, bytes));
  }
  static void make_bootable(const fs::path& dir) {
    write(dir / "workspace/package.json", "{}");
    write(dir / "workspace/.venv/bin/python", "");
  }
  void set_pointer(std::string_view text) const { write(runtime() / "active-payload-version", text); }
  static void set_mtime(const fs::path& p, std::int64_t seconds) {
    fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
  }

  testkit::FakeEnv env_;
  fs::path root_;
  config::AppConfig config_;
};

}  // namespace marrowby::runtime_layout::testing
