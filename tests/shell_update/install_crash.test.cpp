// A shell download-and-install killed (SIGKILL) at every step it takes on the
// disk, in a process of its own: `current` always names a complete version
// that starts, and the next install completes and clears what the killed one
// left, its download file in the temporary folder included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell_update/update_fixture.h"

extern char** environ;

namespace marrowby::shell_update {
namespace {

namespace fs = std::filesystem;
using testing::archive_of;
using testing::release_entries;

// killed is true only for an end by SIGKILL. exit_code stays -1 unless the child exited normally.
// output is the child's standard output.
struct ChildEnd {
  bool killed = false;
  int exit_code = -1;
  std::string output;
};

// The helper binary is looked for next to this test binary, found through Linux's /proc/self/exe.
fs::path child_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "shell_update_child"; }

class ShellInstallCrash : public testing::UpdateTest {
 protected:
  // Runs the helper on the versions root with the offered 0.3.0 archive URL, its base64 signature
  // and the public key. A kill_at of 0 runs the install to the end; the loop below expects a kill
  // for each kill_at from 1 to the step count.
  ChildEnd run_child(std::uint64_t kill_at) {
    std::vector<std::string> args{child_program().string(),
                                  "--root",
                                  versions.string(),
                                  "--url",
                                  server.archive_url("0.3.0"),
                                  "--signature",
                                  signing::encode_base64(offered.signature),
                                  "--pubkey",
                                  key_->public_key_base64(),
                                  "--version",
                                  "0.3.0",
                                  "--kill-at",
                                  std::to_string(kill_at)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets only these two variables, so its temporary folder is the test's temp, which
    // the test later checks is empty.
    std::vector<std::string> vars{"TMPDIR=" + temp.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const fs::path out = root / "child.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to a file that is read back once the child has ended; standard error is
    // discarded.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ChildEnd end;
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      return end;
    }
    int status = 0;
    // waitpid is retried while a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
    end.output = marrowby::testing::read_bytes(out);
    return end;
  }

  // 0.2.9 installed and current, as the update finds it.
  void reset_versions() {
    // Restores the tree copied before any run; copy_symlinks keeps current as a link rather than a
    // copied folder.
    fs::remove_all(versions);
    fs::create_directories(versions.parent_path());
    fs::copy(template_versions, versions, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // `current` names 0.2.9 or 0.3.0, complete, and what it names starts.
  void expect_a_runnable_current(std::uint64_t step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    auto name = current();
    ASSERT_TRUE(name == "0.2.9" || name == "0.3.0") << name.value_or("<none>");
    // The program under current must print its own version and a newline.
    EXPECT_EQ(testing::run_program(versions / "current" / "bin" / "marrowby-desktop"), *name + "\n");
    if (name == "0.3.0") {
      // A 0.3.0 that current names must hold the release's last entry byte for byte, not a partial
      // file.
      EXPECT_EQ(marrowby::testing::read_bytes(versions / "0.3.0" / "share" / "marrowby-desktop" / "payload.tar.gz"),
                release_entries("0.3.0").back().data);
    }
  }

  fs::path template_versions;
  testkit::Release offered;
};

TEST_F(ShellInstallCrash, CurrentNamesARunnableVersionAfterAKillAtEveryStep) {
  ASSERT_TRUE(fs::exists(child_program())) << child_program();
  template_versions = root / "template";
  // The template is taken before any child runs, so each round starts from 0.2.9 alone.
  fs::copy(versions, template_versions, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  offered = release("0.3.0", archive_of(release_entries("0.3.0")));
  server.offer(offered);

  // An uninterrupted run first: it must exit 0 and print steps=N, and substr(6) skips that prefix
  // to read N, the bound of the kill loop.
  ChildEnd whole = run_child(0);
  ASSERT_EQ(whole.exit_code, 0) << whole.output;
  ASSERT_TRUE(whole.output.starts_with("steps=")) << whole.output;
  const std::uint64_t steps = std::stoull(whole.output.substr(6));
  ASSERT_GT(steps, 10u);

  for (std::uint64_t n = 1; n <= steps; ++n) {
    reset_versions();
    // Emptying temp before each round means the check after the next run sees only what this round
    // left.
    for (const auto& f : fs::directory_iterator(temp)) fs::remove_all(f.path());
    ChildEnd end = run_child(n);
    ASSERT_TRUE(end.killed) << "step " << n << " of " << steps << ": exit " << end.exit_code;
    expect_a_runnable_current(n);

    // A full install over whatever the kill left must succeed and leave exactly 0.2.9, 0.3.0 and
    // current.
    ChildEnd next = run_child(0);
    ASSERT_EQ(next.exit_code, 0) << "after the kill at step " << n;
    EXPECT_EQ(current(), "0.3.0");
    EXPECT_EQ(entries(), (std::vector<std::string>{"0.2.9", "0.3.0", "current"})) << "after the kill at step " << n;
    // The download the killed one left in the temporary folder is gone too.
    EXPECT_TRUE(fs::is_empty(temp)) << "after the kill at step " << n;
    // Stops at the first round with a fatal failure instead of running the remaining steps.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace marrowby::shell_update
