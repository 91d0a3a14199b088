#pragma once
// A fixture for the snapshot, update-section, bundle and command tests: a
// fresh temporary folder (removed afterwards) holding the door's HOME,
// XDG_DATA_HOME and TMPDIR, and a FakeEnv whose variables are only those
// (plus PATH, for the programs a test starts). The process environment is
// never changed.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <array>

#include <filesystem>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "config/config_store.h"
#include "testkit/fake_env.h"
#include "testkit/files.h"

namespace marrowby::diagnostics::testing {

namespace fs = std::filesystem;

struct ProgramRun {
  int status = -1;  // as pclose answers it: 0 for a clean exit
  std::string output;
};

// Runs a command line (the paths tests put in it hold no blanks or quotes)
// and captures its standard output and error.
inline ProgramRun run_program(const std::string& command) {
  ProgramRun r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.output.append(buffer.data(), n);
  r.status = ::pclose(pipe);
  return r;
}

class DataRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowby-diagnostics-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
    env_.set_var("HOME", (root_ / "home").string());
    env_.set_var("XDG_DATA_HOME", (root_ / "data").string());
    env_.set_var("TMPDIR", (root_ / "tmp").string());
    env_.set_var("PATH", "/usr/bin:/bin");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path home() const { return root_ / "data" / "marrowby-desktop"; }

  // The defaults of the data root, as a command would load them.
  config::AppConfig load_config() {
    auto cfg = config::ConfigStore(env_).load();
    EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error());
    return cfg ? *cfg : config::AppConfig{};
  }

  static void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(testkit::write_file(p, bytes));
  }
  static std::string read(const fs::path& p) {
    auto r = testkit::read_file(p);
    return r ? *r : std::string("<unreadable: ") + r.error() + ">";
  }

  // runtime/payloads/<version> as a bootable runtime, made the active one.
  void install_active_payload(const std::string& version) {
    const fs::path dir = home() / "runtime" / "payloads" / version;
    write(dir / "workspace" / "package.json", "{}");
    write(dir / "venv" / "bin" / "python", "");
    write(home() / "runtime" / "active-payload-version", version);
  }

  testkit::FakeEnv env_;
  fs::path root_;
};

}  // namespace marrowby::diagnostics::testing
