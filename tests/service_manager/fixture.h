#pragma once
// Shared set-up for the service manager's tests: a temporary data root that
// the door's own HOME and XDG_DATA_HOME point into (the process environment
// is never changed), a small hand-made runtime whose "python" and "node" are
// shell stand-ins, and the checks that nothing a test started outlives it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/config_store.h"
#include "framework/app.h"
#include "framework/headless_host.h"
#include "service_manager/service_manager.h"
#include "testkit/fake_env.h"

namespace marrowby::service_manager::testing {

namespace fs = std::filesystem;

// Polls `condition` every 20 ms until it holds or `limit` passes (real time:
// for conditions that real processes and servers bring about).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Whether env_ runs on the system's clock. Suites whose tests start real
  // processes keep it (the stop waits for them on the door's clock); suites
  // that step the waits themselves answer false and get the manual clock.
  virtual bool real_clock() const { return true; }

  // A further door with the same variables as env_ (as they are now) and a
  // manual clock: for a test that steps one part's waits while another part
  // waits for real processes.
  std::shared_ptr<testkit::FakeEnv> make_env() const;
  // Sets a variable of env_ and of every door make_env makes afterwards.
  void set_var(const std::string& name, const std::optional<std::string>& value);

  // The store of the test's data root, on env_.
  config::ConfigStore store() const { return config::ConfigStore(*env_, data_root_); }
  // A configuration for the temporary data root with three free ports.
  config::AppConfig test_config();

  // runtime/ with venv/bin/python and node as shell stand-ins, and
  // runtime/workspace with package.json. The stand-ins print their arguments,
  // working folder and environment, then wait until the file
  // <home>/exit-<service> appears and exit with the code written in it.
  void make_fake_runtime();

  // A handle of host_ whose events are recorded.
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
  platform::Environment variables_;
  std::shared_ptr<testkit::FakeEnv> env_;
  std::shared_ptr<framework::HeadlessHost> host_;
  std::shared_ptr<framework::StateMap> states_;
  std::vector<std::uint32_t> groups_;
};

}  // namespace marrowby::service_manager::testing
