#pragma once
// Shared set-up for the service manager's tests: a temporary data root with
// HOME and XDG_DATA_HOME pointed into it, a small hand-made runtime whose
// "python" and "node" are shell stand-ins, and the checks that nothing a test
// started outlives it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "framework/app.h"
#include "framework/headless_host.h"
#include "service_manager/service_manager.h"

#include "testkit/scoped_env.h"

namespace marrowby::service_manager::testing {

namespace fs = std::filesystem;

using testkit::ScopedEnv;

// Polls `condition` every 20 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A configuration for the temporary data root with three free ports.
  config::AppConfig test_config();

  // runtime/ with venv/bin/python and node as shell stand-ins, and
  // runtime/workspace with package.json. The stand-ins print their arguments,
  // working folder and environment, then wait until the file
  // <home>/exit-<service> appears and exit with the code written in it.
  void make_fake_runtime();

  // A host and handle whose events are recorded.
  framework::AppHandle app();
  std::vector<std::pair<std::string, OrderedJson>> events_named(const std::string& name);

  // Remembers the process groups of the manager's services for the
  // end-of-test check.
  void track(const ServiceManager& m);

  std::string read(const fs::path& p);

  fs::path tmp_;
  fs::path data_root_;
  fs::path runtime_;
  fs::path workspace_;
  std::shared_ptr<framework::HeadlessHost> host_;
  std::shared_ptr<framework::StateMap> states_;
  std::vector<std::uint32_t> groups_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace marrowby::service_manager::testing
