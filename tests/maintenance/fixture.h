#pragma once
// A temporary user for the maintenance tests: HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME and XDG_CONFIG_HOME of a FakeEnv point into a fresh folder
// (the process environment is never changed), with a headless host and its
// states, the service-manager slot among them, around that door.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "framework/app.h"
#include "framework/command.h"
#include "framework/headless_host.h"
#include "service_manager/service_manager.h"
#include "testkit/fake_env.h"

namespace marrowby::maintenance::testing {

namespace fs = std::filesystem;

// Polls `condition` every 10 ms until it holds or 30 s pass (real time: for
// what another process brings about).
bool eventually(const std::function<bool()>& condition);

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:  // for the case tables' set-up functions
  framework::AppHandle app() const { return framework::AppHandle(host_, states_); }
  // Runs the registered command `name` with `args` (an object) on this
  // test's application.
  Result<OrderedJson> invoke(const std::string& name, OrderedJson args = OrderedJson::object());

  // Writes `size` bytes (created with its folders).
  static void write_bytes(const fs::path& path, std::size_t size);
  static std::string read(const fs::path& path);

  fs::path tmp_;
  fs::path home_;       // HOME
  fs::path data_root_;  // XDG_DATA_HOME/marrowby-desktop
  std::shared_ptr<testkit::FakeEnv> env_;
  std::shared_ptr<framework::HeadlessHost> host_;
  std::shared_ptr<framework::StateMap> states_;
  std::shared_ptr<service_manager::ServiceManagerSlot> slot_;
  framework::CommandTable table_;
};

}  // namespace marrowby::maintenance::testing
