/*
 * Exercises ChildProcess spawning and lifetime, and the helpers that search for programs, inspect
 * processes, edit environments and start the default opener. Most tests run /bin/sh scripts that
 * write to out.log in a per-test folder. Tests poll with deadlines instead of blocking, and
 * scripts create or wait for marker files to signal each other. TearDown fails the test unless
 * child_process_ids() becomes empty within five seconds, so each test must let its children end or
 * be reaped. The ProcessLifetime tests run this test binary itself as a probe process that is then
 * killed.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/opener.h"
#include "testkit/files.h"

namespace fs = std::filesystem;
using namespace marrowby;
using namespace marrowby::platform;
using namespace std::chrono_literals;

namespace {

using testkit::read_file;
using testkit::write_file;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Uses a random number in the name so that concurrent runs get separate folders.
    dir_ = fs::temp_directory_path() / ("process-test-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Nothing spawned by a test may outlive it, reaped or not.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls every 20 ms, because released or terminated children are reaped in the background and
    // may take a moment to go.
    while (!child_process_ids().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(child_process_ids().empty());
    fs::remove_all(dir_);
  }

  // Builds a request that runs the script with sh -c under the current environment, sending output
  // to out.log. With sh -c, the first extra argument becomes $0 and the next one $1.
  SpawnRequest shell(const std::string& script) {
    SpawnRequest r;
    r.program = "/bin/sh";
    r.arguments = {"-c", script};
    r.environment = current_environment();
    r.output_file = dir_ / "out.log";
    return r;
  }

  // Returns a visible placeholder on failure, so a comparison fails and shows it instead of
  // aborting the test.
  std::string read(const fs::path& p) {
    auto text = read_file(p);
    return text ? *text : std::string("<unreadable>");
  }

  // Polls try_wait every 10 ms until the child has exited or the limit passes. On timeout it
  // returns the last check, which is not exited; if try_wait fails, it records a failure and
  // returns a default ExitCheck.
  static ExitCheck wait_exit(ChildProcess& c, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto r = c.try_wait();
      EXPECT_TRUE(r.has_value());
      if (!r || r->exited || std::chrono::steady_clock::now() > deadline) return r ? *r : ExitCheck{};
      std::this_thread::sleep_for(10ms);
    }
  }

  // Accepts the file only once it ends in a newline, so a half-written id is never parsed. On
  // timeout it records a failure and returns 0.
  std::uint32_t wait_for_pid_file(const fs::path& p) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto text = read_file(p);
      if (text && !text->empty() && text->back() == '\n') return static_cast<std::uint32_t>(std::stoul(*text));
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no pid written to " << p;
    return 0;
  }

  fs::path dir_;
};

TEST_F(ProcessTest, PassesArgumentsEnvironmentAndWorkingFolderAndCapturesBothStreams) {
  fs::create_directories(dir_ / "work");
  // printf prints $1 and $MARK, each followed by "|", then pwd prints the working folder; the echo
  // to standard error lands in the same log, showing that both streams are captured.
  auto req = shell("printf '%s|' \"$1\" \"$MARK\"; pwd; echo oops >&2");
  // This becomes $0, so the next argument is $1. Its "$(...)" reaches the script as plain text,
  // which shows that the argument list is never parsed by a shell.
  req.arguments.push_back("argv0");
  req.arguments.push_back("two words; $(not expanded)");
  req.working_dir = dir_ / "work";
  set_environment_variable(req.environment, "MARK", "set by test");
  auto child = ChildProcess::spawn(req);
  ASSERT_TRUE(child) << child.error();
  EXPECT_GT(child->id(), 0u);
  auto exit = wait_exit(*child);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.exit_code, 0);
  // Expected text: the argument, the variable, then the work folder and a newline, followed by
  // "oops" from standard error.
  EXPECT_EQ(read(dir_ / "out.log"), "two words; $(not expanded)|set by test|" + (dir_ / "work").string() + "\noops\n");
}

TEST_F(ProcessTest, StandardInputIsEmptyAndTheLogIsEmptiedAtEachStart) {
  ASSERT_TRUE(write_file(dir_ / "out.log", "old contents of an earlier run\n"));
  // cat reads standard input until end of file; it prints nothing and returns at once, so the
  // child's input is empty. The old log text is gone, so the log was emptied at start.
  auto child = ChildProcess::spawn(shell("cat; echo done"));
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(wait_exit(*child).exit_code, 0);
  EXPECT_EQ(read(dir_ / "out.log"), "done\n");
}

TEST_F(ProcessTest, BareNamesAreFoundInTheChildsSearchPathOnly) {
  fs::create_directories(dir_ / "bin");
  ASSERT_TRUE(write_file(dir_ / "bin" / "tool-under-test", "#!/bin/sh\necho tool ran\n"));
  fs::permissions(dir_ / "bin" / "tool-under-test", fs::perms::owner_all);

  SpawnRequest req;
  req.program = "tool-under-test";
  // Only the request's own PATH is searched; the missing /nonexistent entry is skipped and the
  // tool is found in the second entry.
  req.environment = {{"PATH", "/nonexistent:" + (dir_ / "bin").string()}};
  req.output_file = dir_ / "out.log";
  auto child = ChildProcess::spawn(req);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(wait_exit(*child).exit_code, 0);
  EXPECT_EQ(read(dir_ / "out.log"), "tool ran\n");

  // With an empty PATH nothing is searched, and the failure reads as the system's message followed
  // by "(os error N)".
  req.environment = {{"PATH", ""}};
  auto missing = ChildProcess::spawn(req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A missing program, a missing log folder and a missing working folder each come back as the same
// ENOENT text.
TEST_F(ProcessTest, SpawnFailuresAnswerTheSystemsText) {
  auto req = shell("true");
  req.program = dir_ / "no-such-program";
  auto missing = ChildProcess::spawn(req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  req = shell("true");
  req.output_file = dir_ / "no-such-folder" / "out.log";
  auto no_log = ChildProcess::spawn(req);
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error(), "No such file or directory (os error 2)");

  req = shell("true");
  req.working_dir = dir_ / "no-such-folder";
  auto no_dir = ChildProcess::spawn(req);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "No such file or directory (os error 2)");
}

TEST_F(ProcessTest, ExitCodesAreMappedOnce) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {
      {"exit 0", 0}, {"exit 1", 1}, {"exit 255", 255}, {"kill -TERM $$", 128 + 15}, {"kill -SEGV $$", 128 + 11},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn(shell(c.script));
    ASSERT_TRUE(child) << child.error();
    auto exit = wait_exit(*child);
    EXPECT_TRUE(exit.exited) << c.script;
    EXPECT_EQ(exit.exit_code, c.code) << c.script;
    // The answer stays the same once the child has been reaped.
    auto again = child->try_wait();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->exited);
    EXPECT_EQ(again->exit_code, c.code);
  }
}

// A process whose main thread has ended still runs while any of its threads
// does: its files, listening sockets among them, stay open until the last one
// is gone, so a caller waiting for it to end must keep waiting.
TEST_F(ProcessTest, AProcessRunsUntilItsLastThreadHasEnded) {
  SpawnRequest req;
  // The helper binary lies beside this test binary; it ends its main thread once its other thread
  // has printed "ready".
  req.program = fs::read_symlink("/proc/self/exe").parent_path() / "main_thread_exit_child";
  req.environment = current_environment();
  req.output_file = dir_ / "out.log";
  auto child = ChildProcess::spawn(req);
  ASSERT_TRUE(child) << child.error();
  const auto pid = child->id();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The main thread has ended once the system no longer describes the
  // process (it shows a zombie main thread as no process).
  while ((read_file(dir_ / "out.log").value_or("") != "ready\n" || inspect_process(pid)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // At this point inspect_process sees nothing for the zombie main thread, while process_running
  // and the group lookup must still count the process.
  ASSERT_FALSE(inspect_process(pid)) << "the main thread did not end";
  EXPECT_TRUE(process_running(pid));
  auto members = running_process_group_members(pid);
  EXPECT_NE(std::find(members.begin(), members.end(), pid), members.end());

  // terminate kills the process; wait_exit then reaps it, after which it is no longer running.
  ASSERT_TRUE(child->terminate());
  EXPECT_TRUE(wait_exit(*child).exited);
  EXPECT_FALSE(process_running(pid));
}

TEST_F(ProcessTest, TerminateStopsTheWholeProcessGroup) {
  // The shell puts sleep in the background, writes its id, and waits; the sleep shares the child's
  // process group, whose id is the child's id.
  auto req = shell("sleep 300 & echo $! > grandchild.pid; wait");
  req.working_dir = dir_;
  auto child = ChildProcess::spawn(req);
  ASSERT_TRUE(child) << child.error();
  auto grandchild = wait_for_pid_file(dir_ / "grandchild.pid");
  ASSERT_GT(grandchild, 0u);
  EXPECT_TRUE(process_running(grandchild));
  auto members = running_process_group_members(child->id());
  EXPECT_NE(std::find(members.begin(), members.end(), grandchild), members.end());

  auto still = child->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->exited);

  // terminate signals the whole group; the shell dies by SIGKILL, reported as 128 + 9 = 137.
  ASSERT_TRUE(child->terminate());
  auto exit = wait_exit(*child);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.exit_code, 128 + 9);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (process_running(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_running(grandchild));
  // After the leader has been reaped, no member of its group remains.
  EXPECT_TRUE(running_process_group_members(child->id()).empty());
  // Terminating a reaped child never signals its (reusable) id.
  EXPECT_TRUE(child->terminate());
}

TEST_F(ProcessTest, AnExitedLeaderTakesItsLeftoverGroupWithIt) {
  // The shell exits with 4 and leaves sleep running in its group; the test expects that sleep to
  // be gone within five seconds of the leader's exit.
  auto req = shell("sleep 300 & echo $! > grandchild.pid; exit 4");
  req.working_dir = dir_;
  auto child = ChildProcess::spawn(req);
  ASSERT_TRUE(child) << child.error();
  auto grandchild = wait_for_pid_file(dir_ / "grandchild.pid");
  auto exit = wait_exit(*child);
  EXPECT_EQ(exit.exit_code, 4);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (process_running(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_running(grandchild));
}

TEST_F(ProcessTest, AReleasedChildKeepsRunningAndIsReapedWhenItEnds) {
  // The script waits for "go", then writes its answer through a temporary file and mv so that
  // "answer" appears complete, then waits for "stop" and exits 0.
  auto req = shell(
      "while [ ! -e go ]; do sleep 0.05; done; echo alive > answer.tmp; mv answer.tmp answer; "
      "while [ ! -e stop ]; do sleep 0.05; done; exit 0");
  req.working_dir = dir_;
  auto child = ChildProcess::spawn(req);
  ASSERT_TRUE(child) << child.error();
  const auto pid = child->id();
  // After release the handle is empty, the child keeps running, and it is reaped in the background
  // when it ends.
  child->release();
  EXPECT_TRUE(child->empty());
  // It answers a request made after the release: it was not stopped.
  ASSERT_TRUE(write_file(dir_ / "go", ""));
  auto answered = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(dir_ / "answer") && std::chrono::steady_clock::now() < answered) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read(dir_ / "answer"), "alive\n");
  EXPECT_TRUE(process_running(pid));

  ASSERT_TRUE(write_file(dir_ / "stop", ""));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The pid leaving the child list means it was reaped; staying there after it exits would mean a
  // zombie.
  auto is_child = [&] {
    auto ids = child_process_ids();
    return std::find(ids.begin(), ids.end(), pid) != ids.end();
  };
  while (is_child() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(is_child()) << "released child left as a zombie";
}

TEST_F(ProcessTest, TheLogIsNeverOpenedThroughALink) {
  // A link planted where the log goes, pointing at a file that exists and at
  // one that does not yet: neither may be written or created.
  struct Case {
    const char* name;
    bool target_exists;
  } cases[] = {{"to an existing file", true}, {"to a new file", false}};
  for (const auto& c : cases) {
    const fs::path target = dir_ / "elsewhere.txt";
    fs::remove(target);
    fs::remove(dir_ / "out.log");
    if (c.target_exists) {
      ASSERT_TRUE(write_file(target, "precious\n"));
    }
    // In both cases the spawn must fail with ELOOP (error 40), which shows that the log is opened
    // without following a final symbolic link; the target is neither written nor created.
    fs::create_symlink(target, dir_ / "out.log");
    auto child = ChildProcess::spawn(shell("echo written"));
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error(), "Too many levels of symbolic links (os error 40)") << c.name;
    if (c.target_exists) {
      EXPECT_EQ(read(target), "precious\n") << c.name;
    } else {
      EXPECT_FALSE(fs::exists(target)) << c.name;
    }
  }
}

TEST_F(ProcessTest, ALogIsEmptiedOnlyWhenItHasNoOtherName) {
  struct Case {
    const char* name;
    bool second_name;
  } cases[] = {{"its only name", false}, {"a second name of another file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir_ / "out.log";
    const fs::path other = dir_ / "elsewhere.txt";
    fs::remove(log);
    fs::remove(other);
    ASSERT_TRUE(write_file(log, "from an earlier run\n"));
    // A hard link gives the log a second name; the spawn must then replace out.log with a new file
    // instead of truncating the shared one.
    if (c.second_name) fs::create_hard_link(log, other);

    auto child = ChildProcess::spawn(shell("echo written"));
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(wait_exit(*child).exit_code, 0);
    EXPECT_EQ(read(log), "written\n");
    // A link count of 1 shows out.log is a new file; the other name keeps the old contents.
    EXPECT_EQ(fs::hard_link_count(log), 1u);
    if (c.second_name) {
      EXPECT_EQ(read(other), "from an earlier run\n");
    }
  }
}

TEST_F(ProcessTest, TheChildGetsNoDescriptorOfTheShellBeyondItsThreeStreams) {
  // Opened the way a careless module might: inheritable.
  int leaked = ::open((dir_ / "held-by-the-shell.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 3);
  // The shell itself opens nothing once it runs its loop, so whatever else it
  // holds came from us.
  auto req = shell("echo started; while [ ! -e stop ]; do sleep 0.05; done");
  req.working_dir = dir_;
  // leaked is closed only after the spawn, so it is open in the shell while the child starts.
  auto child = ChildProcess::spawn(req);
  ::close(leaked);
  ASSERT_TRUE(child) << child.error();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits until "started" is logged, so the script has reached its loop before its descriptors are
  // listed.
  while (read(dir_ / "out.log") != "started\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child->id()) + "/fd")) {
    fds.push_back(entry.path().filename());
  }
  std::sort(fds.begin(), fds.end());
  // Only standard input, output and error may remain; sh's own descriptors are closed by the time
  // it loops.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_TRUE(write_file(dir_ / "stop", ""));
  EXPECT_EQ(wait_exit(*child).exit_code, 0);
}

TEST_F(ProcessTest, AChildOutlivesTheThreadThatStartedIt) {
  auto req = shell("while [ ! -e stop ]; do sleep 0.05; done; exit 0");
  req.working_dir = dir_;
  std::optional<Result<ChildProcess>> child;
  long tid = 0;
  // The child is spawned from a thread that then ends; a parent-death signal bound to that thread
  // would kill the child when the thread exits.
  std::thread([&] {
    tid = ::syscall(SYS_gettid);
    child = ChildProcess::spawn(req);
  }).join();
  ASSERT_TRUE(child && *child) << (child ? child->error() : "");
  // The thread is gone from the process only once the system has finished
  // its exit, parent-death signals included.
  const fs::path task = "/proc/self/task/" + std::to_string(tid);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(task) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The thread's task entry is gone, so any exit effects have already happened; the child must
  // still be alive and must exit with 0 on "stop".
  ASSERT_FALSE(fs::exists(task));
  ASSERT_TRUE(write_file(dir_ / "stop", ""));
  auto exit = wait_exit(**child);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.exit_code, 0) << "the child was killed when the thread that started it ended";
}

// Runs inside a child process only: starts a long sleep from a thread that
// ends, records its id and then dies the way a crashing shell does.
TEST(ProcessLifetime, DISABLED_ShellThatDiesProbe) {
  const char* out = std::getenv("MARROWBY_DYING_SHELL_PROBE_OUT");
  // Runs only when the variable names an output file; the DISABLED_ prefix keeps it out of normal
  // runs, and ChildrenDieWithTheShell starts it explicitly.
  if (!out) GTEST_SKIP();
  SpawnRequest req;
  req.program = "/bin/sleep";
  req.arguments = {"300"};
  req.environment = current_environment();
  std::uint32_t pid = 0;
  // Spawned from a thread that ends and then released, so nothing in the probe still holds the
  // child when the probe is killed.
  std::thread([&] {
    auto child = ChildProcess::spawn(req);
    if (child) {
      pid = child->id();
      child->release();
    }
  }).join();
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(write_file(out, std::to_string(pid) + "\n"));
  ::raise(SIGKILL);
}

TEST(ProcessLifetime, ChildrenDieWithTheShell) {
  const fs::path out = fs::temp_directory_path() / ("dying-shell-probe-" + std::to_string(::getpid()));
  auto self = fs::read_symlink("/proc/self/exe");
  // Runs only the probe test in a fresh copy of this binary, with its output discarded.
  std::string cmd = "MARROWBY_DYING_SHELL_PROBE_OUT='" + out.string() + "' '" + self.string() +
                    "' --gtest_filter=ProcessLifetime.DISABLED_ShellThatDiesProbe --gtest_also_run_disabled_tests "
                    "> /dev/null 2>&1";
  int status = std::system(cmd.c_str());
  // system reports the probe's SIGKILL either as a signal status or, when sh passes it on, as exit
  // code 128 + 9.
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL)) << status;
  auto text = read_file(out);
  fs::remove(out);
  ASSERT_TRUE(text && !text->empty()) << "the probe recorded no child";
  const auto pid = static_cast<std::uint32_t>(std::stoul(*text));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process_running(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_running(pid)) << "the child of a killed shell kept running";
  // Kills a surviving child, so it does not outlive the test even when the check above has failed.
  if (process_running(pid)) (void)kill_process(pid);
}

TEST_F(ProcessTest, ProgramsAreFoundInTheGivenSearchPath) {
  fs::create_directories(dir_ / "bin");
  ASSERT_TRUE(write_file(dir_ / "bin" / "tool", "#!/bin/sh\n"));
  ASSERT_TRUE(write_file(dir_ / "bin" / "plain-file", ""));
  fs::permissions(dir_ / "bin" / "tool", fs::perms::owner_all);
  const Environment env{{"PATH", "/nonexistent:" + (dir_ / "bin").string()}};
  // Only executable files count, so plain-file is not found; an empty environment has no PATH, and
  // a name containing a slash is returned as given.
  EXPECT_EQ(find_program("tool", env), dir_ / "bin" / "tool");
  EXPECT_EQ(find_program("plain-file", env), std::nullopt);
  EXPECT_EQ(find_program("tool", Environment{}), std::nullopt);
  EXPECT_EQ(find_program("./anything", Environment{}), fs::path("./anything"));
}

// The default handler is the one the given environment names, found in its
// search path, and it runs with that environment: the process's own plays
// no part.
TEST_F(ProcessTest, TheOpenerRunsTheHandlerOfTheGivenEnvironment) {
  fs::create_directories(dir_ / "bin");
  const fs::path record = dir_ / "opened.txt";
  // The handler writes "[first argument] OPENER_MARK" to a temporary file and moves it into place,
  // so the record appears complete.
  ASSERT_TRUE(write_file(dir_ / "bin" / "record-opener", "#!/bin/sh\nprintf '[%s] %s\\n' \"$1\" \"$OPENER_MARK\" > '" +
                                                             record.string() + ".tmp'\n/bin/mv '" + record.string() +
                                                             ".tmp' '" + record.string() + "'\n"));
  fs::permissions(dir_ / "bin" / "record-opener", fs::perms::owner_all);
  struct Case {
    const char* name;
    std::string handler;  // MARROWBY_OPENER
    bool started;
  } cases[] = {
      {"a bare name found in the given PATH", "record-opener", true},
      {"a path", (dir_ / "bin" / "record-opener").string(), true},
      {"a bare name that is nowhere", "no-such-opener", false},
  };
  for (const auto& c : cases) {
    fs::remove(record);
    const Environment env{{"PATH", "/nonexistent:" + (dir_ / "bin").string()},
                          {"MARROWBY_OPENER", c.handler},
                          {"OPENER_MARK", "from the given environment"}};
    // "--help" reaches the handler as "./--help", so an argument starting with a dash is not read
    // as an option.
    auto opened = open_with_default_handler("--help", env);
    if (!c.started) {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error(), "Failed to open --help: No such file or directory") << c.name;
      continue;
    }
    ASSERT_TRUE(opened) << c.name << ": " << opened.error();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read(record), "[./--help] from the given environment\n") << c.name;
  }
  fs::remove(record);
  // The handler receives the file's parent folder; this environment has no OPENER_MARK, so the
  // record ends in an empty mark after the space.
  ASSERT_TRUE(reveal_in_folder("/var/tmp/device.amxd",
                               Environment{{"PATH", (dir_ / "bin").string()}, {"MARROWBY_OPENER", "record-opener"}}));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read(record), "[/var/tmp] \n");
  // The opener is reaped in the background: nothing of it is left.
  while (!child_process_ids().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
}

TEST_F(ProcessTest, EnvironmentHelpersReplaceByExactName) {
  Environment env{{"A", "1"}, {"a", "2"}};
  // Names match case-sensitively, so "a" is left alone and "A" is replaced where it stands. A new
  // name is appended at the end, and an empty value still counts as set.
  set_environment_variable(env, "A", "3");
  set_environment_variable(env, "B", "");
  EXPECT_EQ(env, (Environment{{"A", "3"}, {"a", "2"}, {"B", ""}}));
  EXPECT_EQ(find_environment_variable(env, "B"), std::optional<std::string>(""));
  EXPECT_EQ(find_environment_variable(env, "b"), std::nullopt);
}

}  // namespace
