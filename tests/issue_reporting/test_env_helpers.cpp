#include "test_env.h"

#include <random>

#include "config/config_store.h"
#include "issue_reporting/builders.h"

namespace marrowby::testing_env {

void DataRootTest::SetUp() {
  std::random_device rd;
  root_ =
      std::filesystem::temp_directory_path() / ("marrowby-issues-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(root_ / "xdg");
  std::filesystem::create_directories(root_ / "home");
  env_ = std::make_shared<testkit::FakeEnv>(
      platform::Environment{{"XDG_DATA_HOME", (root_ / "xdg").string()}, {"HOME", (root_ / "home").string()}});
  ASSERT_EQ(config::ConfigStore::resolve_data_root(*env_), data_root());
}

void DataRootTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

config::AppConfig DataRootTest::config() const {
  auto c = config::ConfigStore(*env_).load();
  EXPECT_TRUE(c.has_value()) << c.error();
  return c.value_or(config::AppConfig{});
}

issue_reporting::IssueEvent service_exit_event(platform::Env& env, const config::AppConfig& config,
                                               const std::string& service, std::uint64_t t_unix_seconds) {
  using namespace issue_reporting;
  return build_issue_event(t_unix_seconds, IssueSeverity::error, ServiceFailure{service, 1, false},
                           "Service '" + service + "' exited unexpectedly (code=1).", std::nullopt,
                           {{"exit_code", "1"}, {"service", service}, {"was_busy", "false"}},
                           collect_runtime_metadata(env, config), {}, std::nullopt);
}

issue_reporting::IssueEvent start_failure_event(platform::Env& env, const config::AppConfig& config,
                                                std::uint64_t t_unix_seconds, const std::string& error) {
  using namespace issue_reporting;
  return build_issue_event(
      t_unix_seconds, IssueSeverity::error, StartupFailure{std::string(kStageStartAll), "service_start_failed"},
      std::string(kStartupFailureMessage), error, {}, collect_runtime_metadata(env, config), {}, std::nullopt);
}

std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto lf = bytes.find('\n', pos);
    if (lf == std::string::npos) lf = bytes.size();
    out.push_back(bytes.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return out;
}

}  // namespace marrowby::testing_env
