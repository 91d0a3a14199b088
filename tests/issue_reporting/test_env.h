#pragma once
// A fixture that gives each test its own data root and its own door: a
// FakeEnv whose XDG_DATA_HOME and HOME point into a fresh temporary folder
// and which holds no issue-tracker variables, so no test reaches the
// compiled-in address or the process environment.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "issue_reporting/issue_event.h"
#include "testkit/fake_env.h"

namespace marrowby::testing_env {

class DataRootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The door handed to the code under test (manual clock, real disk).
  testkit::FakeEnv& env() const { return *env_; }
  const std::shared_ptr<testkit::FakeEnv>& shared_env() const { return env_; }
  // The configuration of the test's data root, as its store loads it.
  config::AppConfig config() const;
  std::filesystem::path data_root() const { return root_ / "xdg" / "marrowby-desktop"; }
  std::filesystem::path root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<testkit::FakeEnv> env_;
};

// An error event of a watched service that exited with code 1, as the local
// services record one: message "Service '{service}' exited unexpectedly
// (code=1).", tags service, exit_code and was_busy, the runtime metadata of
// the data root.
issue_reporting::IssueEvent service_exit_event(platform::Env& env, const config::AppConfig& config,
                                               const std::string& service, std::uint64_t t_unix_seconds);
// An error event of a start that failed in its start_all stage with `error`.
issue_reporting::IssueEvent start_failure_event(platform::Env& env, const config::AppConfig& config,
                                                std::uint64_t t_unix_seconds, const std::string& error);

// How a run of marrowby-ctl ended.
struct CtlOutcome {
  int status = -1;  // the exit status; -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
  std::chrono::steady_clock::time_point ended;
};

// Runs this build's marrowby-ctl with `args` on its own data root below
// `home` (XDG_DATA_HOME home/data), with an empty resource folder, the paced
// null sound output and the tracker at `dsn`; its output streams go to
// home/<name>.out and home/<name>.err, so that several runs may share a home
// under names of their own.
CtlOutcome run_ctl(const std::filesystem::path& home, const std::string& dsn, const std::vector<std::string>& args,
                   const std::string& name = "ctl");

// The lines of a text split at line feeds; a final line feed ends the last
// line and adds none.
std::vector<std::string> lines_of(const std::string& bytes);

}  // namespace marrowby::testing_env
