// The desktop's process-level services: the default-handler opener and
// starting the running program anew, both with real processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_test_support.h"
#include "platform/opener.h"
#include "platform/process_image.h"
#include "testkit/files.h"

using namespace marrowby;
using namespace marrowby::app::testing;

namespace {

using testkit::read_file;

// Waits for a file another process writes; the opener returns as soon as
// the handler runs, not when it is done.
std::string wait_for_file(const std::filesystem::path& p) {
  // Polls up to 200 times, 50 ms apart, so about ten seconds in all. The script writes its record
  // under a ".tmp" name and then moves it into place, so a text that ends in a newline is the
  // whole record and not one still being written.
  for (int i = 0; i < 200; ++i) {
    std::string text = read_file(p).value_or("");
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Past the limit, whatever the file holds is returned, which may be empty, so the assertion
  // shows what was found.
  return read_file(p).value_or("");
}

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script prints each argument it gets in brackets and then a newline. For the two
    // arguments "a b" and "c" the record is "[a b][c]\n", so the brackets show exactly how the
    // target was split into arguments.
    script = user.root() / "opener.sh";
    record = user.root() / "opened.txt";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" << record.string()
                          << ".tmp'\necho >> '" << record.string() << ".tmp'\nmv '" << record.string() << ".tmp' '"
                          << record.string() << "'\n";
    // owner_all includes the execute bit; without it the handler could not be started.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    environment = user.child_environment();
    // The opener's environment names the test's script as the handler, so the record holds exactly
    // the arguments the opener passed.
    platform::set_environment_variable(environment, "MARROWBY_OPENER", script.string());
  }

  TempUser user;
  std::filesystem::path script, record;
  // The opener's environment: the handler it names is the test's script.
  platform::Environment environment;
};

TEST_F(OpenerTest, PassesTheTargetAsOneArgumentWithoutAShell) {
  // The target holds a space, a semicolon, a command substitution and both kinds of quote. Read by
  // a shell, it would split into several bracketed arguments or run "touch x"; passed as one
  // argument, it comes back whole in a single pair of brackets.
  const std::string url = "https://example.com/a b;$(touch x)'\"&c=1";
  ASSERT_TRUE(platform::open_with_default_handler(url, environment));
  EXPECT_EQ(wait_for_file(record), "[" + url + "]\n");
  EXPECT_FALSE(std::filesystem::exists(user.root() / "x"));
}

TEST_F(OpenerTest, ATargetThatLooksLikeAnOptionStaysAPath) {
  ASSERT_TRUE(platform::open_with_default_handler("--help", environment));
  // A leading "./" is put in front of a target that begins with a dash, so the handler cannot read
  // it as an option.
  EXPECT_EQ(wait_for_file(record), "[./--help]\n");
}

TEST_F(OpenerTest, RevealOpensTheContainingFolder) {
  // The handler gets the parent directory of the path, here "/var/tmp" for "/var/tmp/device.amxd".
  ASSERT_TRUE(platform::reveal_in_folder("/var/tmp/device.amxd", environment));
  EXPECT_EQ(wait_for_file(record), "[/var/tmp]\n");
}

TEST_F(OpenerTest, AMissingHandlerIsAnErrorText) {
  // A handler path that does not exist makes the call fail, and the error text carries both the
  // target and the system's message.
  platform::set_environment_variable(environment, "MARROWBY_OPENER", (user.root() / "no-such-program").string());
  auto s = platform::open_with_default_handler("https://example.com", environment);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Failed to open https://example.com: No such file or directory");
  // An empty target is refused as well.
  EXPECT_FALSE(platform::open_with_default_handler("", environment));
}

// Runs inside a child process only: the first stage starts this program
// anew with one more argument, the second records what it finds.
TEST(ProcessImage, DISABLED_RestartProbe) {
  // Without this variable the probe skips, so a run that includes disabled tests but does not set
  // it does nothing.
  const char* out = std::getenv("MARROWBY_RESTART_PROBE_OUT");
  if (!out) GTEST_SKIP();
  auto args = platform::current_arguments();
  if (std::find(args.begin(), args.end(), "--second-image") == args.end()) {
    args.push_back("--second-image");
    // reexec_current_process replaces the process image and returns only when that fails, so
    // reaching FAIL means the second stage never started.
    auto s = platform::reexec_current_process(args);
    FAIL() << s.error();
  }
  std::ofstream o(out);
  // The second stage writes its pid on the first line and then one argument per line.
  o << ::getpid() << "\n";
  for (const auto& a : args) o << a << "\n";
}

TEST(ProcessImage, RestartKeepsTheProcessAndItsArguments) {
  TempUser user;
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  auto pid_file = user.root() / "pid.txt";
  auto out = user.root() / "probe.txt";
  // The shell writes its own pid ($$) and then execs env, which execs this binary. The test binary
  // therefore runs under the shell's pid, and so does the image the probe re-executes, if the
  // restart keeps the process.
  std::string cmd = "sh -c 'echo $$ > \"" + pid_file.string() + "\"; exec env MARROWBY_RESTART_PROBE_OUT=\"" +
                    out.string() + "\" \"" + self.string() +
                    "\" --gtest_filter=ProcessImage.DISABLED_RestartProbe --gtest_also_run_disabled_tests' "
                    "> /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::istringstream probe(read_file(out).value_or(""));
  std::string pid;
  std::getline(probe, pid);
  // The same pid in both files shows that the restart replaced the image and did not start a new
  // process.
  EXPECT_EQ(pid + "\n", read_file(pid_file).value_or(""));
  std::vector<std::string> args;
  for (std::string line; std::getline(probe, line);) args.push_back(line);
  // Four arguments: the program's path, the filter, the flag that runs disabled tests, and
  // "--second-image" appended by the first stage.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[1], "--gtest_filter=ProcessImage.DISABLED_RestartProbe");
  EXPECT_EQ(args[3], "--second-image");
}

}  // namespace
