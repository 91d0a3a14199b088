#include <algorithm>
#include <random>
#include <thread>

#include "platform/process.h"
#include "service_manager/fixture.h"
#include "testkit/files.h"

namespace marrowby::service_manager::testing {

using testkit::read_file;
using testkit::write_file;

// The condition is tried before the deadline is checked, so it runs at least once even with a zero
// limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ServiceTest::SetUp() {
  std::random_device rd;
  tmp_ = fs::temp_directory_path() / ("service-manager-test-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(tmp_ / "xdg");
  fs::create_directories(tmp_ / "home");
  variables_ = platform::current_environment();
  platform::set_environment_variable(variables_, "XDG_DATA_HOME", (tmp_ / "xdg").string());
  platform::set_environment_variable(variables_, "HOME", (tmp_ / "home").string());
  env_ = make_env();
  if (real_clock()) env_->use_real_clock();
  data_root_ = config::ConfigStore::resolve_data_root(*env_);
  // The data root must come from the copied variables, which shows that the door never consults
  // the real process environment.
  ASSERT_EQ(data_root_, tmp_ / "xdg" / "marrowby-desktop");
  host_ = std::make_shared<framework::HeadlessHost>(env_);
  states_ = std::make_shared<framework::StateMap>();
}

void ServiceTest::TearDown() {
  // Host tasks are drained first, because a task still running could own a process that the checks
  // below would report.
  if (host_) host_->wait_idle();
  // Checked, not assumed: no child of ours, no member of any service's
  // process group and no pid file is left.
  EXPECT_TRUE(eventually([] { return platform::child_process_ids().empty(); }, std::chrono::seconds(10)))
      << "a child process outlived the test";
  // Only groups recorded by track are checked, so a manager the test never tracked escapes this
  // check.
  for (auto g : groups_) {
    EXPECT_TRUE(eventually([g] { return platform::running_process_group_members(g).empty(); }))
        << "a process of group " << g << " outlived the test";
  }
  for (const char* f : {"analysis.pid", "control-plane.pid", "web.pid"}) {
    EXPECT_FALSE(fs::exists(data_root_ / "run" / f)) << f << " outlived the test";
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  fs::remove_all(tmp_, ec);
}

std::shared_ptr<testkit::FakeEnv> ServiceTest::make_env() const {
  return std::make_shared<testkit::FakeEnv>(variables_);
}

void ServiceTest::set_var(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    platform::set_environment_variable(variables_, name, *value);
    env_->set_var(name, *value);
  } else {
    // Every entry with that name is erased, so doors made later by make_env lack the variable too.
    std::erase_if(variables_, [&](const auto& entry) { return entry.first == name; });
    env_->unset_var(name);
  }
}

config::AppConfig ServiceTest::test_config() {
  auto cfg = store().load();
  EXPECT_TRUE(cfg) << cfg.error();
  // Ports below the system's ephemeral range: a port from that range that a
  // service gives up for a moment (a stop before a relaunch) can be taken as
  // the source port of any outgoing connection on the machine meanwhile.
  static std::mt19937 rng(std::random_device{}());
  // A pick is kept only if it is new and available at that moment; the loop retries until it has
  // three distinct ports.
  std::uniform_int_distribution<int> pick(20000, 31999);
  std::vector<std::uint16_t> ports;
  while (ports.size() < 3) {
    auto p = static_cast<std::uint16_t>(pick(rng));
    if (std::find(ports.begin(), ports.end(), p) == ports.end() && env_->is_port_available(p)) ports.push_back(p);
  }
  cfg->analysis_port = ports[0];
  cfg->control_plane_port = ports[1];
  cfg->web_port = ports[2];
  return *cfg;
}

void ServiceTest::make_fake_runtime() {
  runtime_ = data_root_ / "runtime";
  workspace_ = runtime_ / "workspace";
  fs::create_directories(runtime_ / "venv" / "bin");
  fs::create_directories(workspace_ / "apps" / "web");
  ASSERT_TRUE(write_file(workspace_ / "package.json", "{}"));
  const std::string script = R"SH(#!/bin/sh
case "$1" in
  -m) svc=analysis ;;
  --experimental-strip-types) svc=control-plane ;;
  *) svc=web ;;
esac
echo "service:$svc"
for a in "$@"; do echo "arg:$a"; done
echo "cwd:$(pwd)"
env | sort | sed 's/^/env:/'
while [ ! -e "$REELHALL_HOME/exit-$svc" ]; do sleep 0.05; done
exit "$(cat "$REELHALL_HOME/exit-$svc")"
)SH";
  for (const fs::path& p : {runtime_ / "venv" / "bin" / "python", runtime_ / "node"}) {
    ASSERT_TRUE(write_file(p, script));
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
}

framework::AppHandle ServiceTest::app() { return framework::AppHandle(host_, states_); }

std::vector<std::pair<std::string, OrderedJson>> ServiceTest::events_named(const std::string& name) {
  std::vector<std::pair<std::string, OrderedJson>> out;
  for (auto& e : host_->events()) {
    if (e.first == name) out.push_back(e);
  }
  return out;
}

void ServiceTest::track(const ServiceManager& m) {
  for (Service s : kServices) {
    const auto& slot = m.service(s);
    // A process's id is stored as its group id, and empty processes are skipped.
    if (slot.process && !slot.process->empty()) groups_.push_back(slot.process->id());
  }
}

std::string ServiceTest::read(const fs::path& p) {
  auto text = read_file(p);
  // A failed read becomes a marker text rather than an error, so the result can go straight into
  // an assertion message.
  return text ? *text : std::string("<unreadable: ") + text.error() + ">";
}

}  // namespace marrowby::service_manager::testing
