/*
 * Sets up the fixture and helpers declared in test_env.h. SetUp makes a randomly named temporary
 * folder with xdg and home below it and a FakeEnv that holds only those two variables, and
 * TearDown deletes the folder again. The two event builders pass fixed fields to
 * build_issue_event, with runtime metadata collected from the given env and config. run_ctl builds
 * one shell command that sets the child's variables, quotes every argument and redirects the
 * streams into files under home; it then decodes the wait status and reads those files back.
 */
#include "test_env.h"

#include <sys/wait.h>

#include <cstdlib>
#include <random>

#include "config/config_store.h"
#include "issue_reporting/builders.h"
#include "testkit/files.h"

namespace marrowby::testing_env {

void DataRootTest::SetUp() {
  // Two random numbers in the folder name keep tests that run at the same time from sharing a
  // root.
  std::random_device rd;
  root_ =
      std::filesystem::temp_directory_path() / ("marrowby-issues-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(root_ / "xdg");
  std::filesystem::create_directories(root_ / "home");
  env_ = std::make_shared<testkit::FakeEnv>(
      platform::Environment{{"XDG_DATA_HOME", (root_ / "xdg").string()}, {"HOME", (root_ / "home").string()}});
  // Checks that the store resolves XDG_DATA_HOME to xdg/marrowby-desktop, the path data_root()
  // assumes; a fatal failure in SetUp stops the test before its body runs.
  ASSERT_EQ(config::ConfigStore::resolve_data_root(*env_), data_root());
}

void DataRootTest::TearDown() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  std::filesystem::remove_all(root_, ec);
}

config::AppConfig DataRootTest::config() const {
  auto c = config::ConfigStore(*env_).load();
  // A load failure is reported as a nonfatal failure with its text, and the test goes on with a
  // default AppConfig.
  EXPECT_TRUE(c.has_value()) << c.error();
  return c.value_or(config::AppConfig{});
}

issue_reporting::IssueEvent service_exit_event(platform::Env& env, const config::AppConfig& config,
                                               const std::string& service, std::uint64_t t_unix_seconds) {
  using namespace issue_reporting;
  // The tags restate the message's exit code of 1 and a was_busy of false.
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

namespace {

std::string shell_quote(const std::string& s) {
  // Wraps the text in single quotes and turns each embedded quote into close, escaped quote,
  // reopen; for example, it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

CtlOutcome run_ctl(const std::filesystem::path& home, const std::string& dsn, const std::vector<std::string>& args,
                   const std::string& name) {
  const char* build = std::getenv("MARROWBY_BUILD_DIR");
  // Without MARROWBY_BUILD_DIR, the build folder is taken as two levels above the running test
  // binary, as read from /proc/self/exe; for example, build/tests/issue_tests gives build.
  std::filesystem::path build_dir = build ? std::filesystem::path(build)
                                          : std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  // Creates the folder so that MARROWBY_RESOURCE_DIR names an existing, empty folder.
  std::filesystem::create_directories(home / "resources");
  const std::filesystem::path out_file = home / (name + ".out");
  const std::filesystem::path err_file = home / (name + ".err");
  // env adds these variables on top of the ones this process passes on, so the child sees the
  // test's home, data, cache and config folders instead of the user's.
  std::string cmd = "env HOME=" + shell_quote(home.string()) +
                    " XDG_DATA_HOME=" + shell_quote((home / "data").string()) +
                    " XDG_CACHE_HOME=" + shell_quote((home / "cache").string()) +
                    " XDG_CONFIG_HOME=" + shell_quote((home / "config").string()) +
                    " MARROWBY_RESOURCE_DIR=" + shell_quote((home / "resources").string()) +
                    " MARROWBY_SENTRY_DSN=" + shell_quote(dsn) + " MARROWBY_AUDIO_OUTPUT=null " +
                    shell_quote((build_dir / "marrowby-ctl").string());
  for (const auto& a : args) cmd += " " + shell_quote(a);
  // Reading from /dev/null means the child never waits on terminal input.
  cmd += " </dev/null >" + shell_quote(out_file.string()) + " 2>" + shell_quote(err_file.string());
  // std::system returns the shell's wait status, not the child's exit code directly.
  int raw = std::system(cmd.c_str());
  CtlOutcome out;
  out.ended = std::chrono::steady_clock::now();
  // The shell reports a signal that ended its child as 128 + the signal.
  if (WIFEXITED(raw) && WEXITSTATUS(raw) < 128) {
    out.status = WEXITSTATUS(raw);
  } else {
    // For example, a child ended by signal 15 makes the shell exit with 143, so status stays -1
    // and signal becomes 15.
    out.signal = WIFEXITED(raw) ? WEXITSTATUS(raw) - 128 : WTERMSIG(raw);
  }
  // An output file that cannot be read counts as empty output.
  out.out = testkit::read_file(out_file).value_or("");
  out.err = testkit::read_file(err_file).value_or("");
  return out;
}

std::vector<std::string> lines_of(const std::string& bytes) {
  // For example, "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"}, "\n" gives {""}, and an
  // empty text gives no lines.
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
