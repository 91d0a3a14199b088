/*
 * Builds the scratch user every maintenance test runs against and runs registered commands on it.
 * SetUp creates a folder named by process id and test name, a FakeEnv whose HOME and XDG folders
 * point into it, a headless host, and a state map holding the service-manager slot and a shutdown
 * flag, then fills the command table that invoke searches. TearDown stops whatever services the
 * slot still holds and waits for the host to go idle before it deletes the folder, so nothing is
 * still writing there.
 */
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "maintenance/commands.h"
#include "maintenance/fixture.h"
#include "service_manager/shutdown_flag.h"

namespace marrowby::maintenance::testing {

bool eventually(const std::function<bool()>& condition) {
  using namespace std::chrono_literals;
  // The steady clock keeps a change of the wall clock from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void MaintenanceTest::SetUp() {
  // The process id and test name keep parallel runs and separate tests out of each other's
  // folders.
  tmp_ = fs::temp_directory_path() / ("marrowby-maintenance-" + std::to_string(::getpid()) + "-" +
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Clears what an earlier run with the same id and test name may have left.
  fs::remove_all(tmp_);
  home_ = tmp_ / "home";
  fs::create_directories(home_);
  data_root_ = home_ / "data" / "marrowby-desktop";
  env_ = std::make_shared<testkit::FakeEnv>(platform::Environment{
      {"HOME", home_.string()},
      {"XDG_DATA_HOME", (home_ / "data").string()},
      {"XDG_CACHE_HOME", (home_ / "cache").string()},
      {"XDG_CONFIG_HOME", (home_ / "config").string()},
      {"PATH", "/usr/bin:/bin"},
  });
  host_ = std::make_shared<framework::HeadlessHost>(env_);
  states_ = std::make_shared<framework::StateMap>();
  slot_ = std::make_shared<service_manager::ServiceManagerSlot>();
  // The slot is also kept in slot_ so TearDown can reach it without going through the state map.
  states_->manage<service_manager::ServiceManagerSlot>(slot_);
  states_->manage<service_manager::ShutdownFlag>(std::make_shared<service_manager::ShutdownFlag>());
  register_maintenance_commands(table_);
}

void MaintenanceTest::TearDown() {
  {
    auto guard = slot_->lock();
    // Stops services only when the lock yields a guard and the slot holds something; the result of
    // stop_all is ignored.
    if (guard && **guard) (void)service_manager::stop_all(***guard);
  }
  host_->wait_idle();
  std::error_code ec;
  // Owner permissions are added back so folders a test made unreadable can still be removed; the
  // error_code overloads keep teardown from throwing.
  fs::permissions(tmp_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(tmp_, ec);
}

Result<OrderedJson> MaintenanceTest::invoke(const std::string& name, OrderedJson args) {
  const framework::CommandFn* fn = table_.find(name);
  // An unregistered name comes back as a failed Result, not a crash.
  if (fn == nullptr) return fail("no command " + name);
  return (*fn)(framework::Args(name, std::move(args)), app());
}

void MaintenanceTest::write_bytes(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The content is `size` copies of 'x'; a size of 0 leaves an empty file.
  out << std::string(size, 'x');
}

std::string MaintenanceTest::read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace marrowby::maintenance::testing
