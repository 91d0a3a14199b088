/*
 * Tests for FakeEnv, an environment double with its own variable map, a clock that moves only when
 * told, and file, lock and opener calls. File calls reach a real temporary directory, but failures
 * can be injected per path or per predicate. Each test builds its own FakeEnv. Sleep tests call
 * wait_for_sleepers before each advance, so a move never lands while a sleeping thread is between
 * sleeps. File tests check results on disk through platform::PosixEnv, which bypasses every
 * injected failure.
 */
#include "testkit/fake_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/io.h"

namespace marrowby::testkit {
namespace {

using namespace std::chrono_literals;
using platform::WriteMode;
using steady = std::chrono::steady_clock;
using wall = std::chrono::system_clock;

// Fixed starting points for both clocks, so the expected times below are read as offsets from
// them.
const FakeClockStart kStart{wall::time_point(1'700'000'000s), steady::time_point(1000h)};

// A default FakeEnv starts with no variables at all, and a copy of the process environment is
// detached from the real one.
TEST(FakeEnvVariables, AMapOfItsOwn) {
  const char* process_path = std::getenv("PATH");
  // The test needs PATH in the real environment; otherwise the checks on the copy and on the
  // process would prove nothing.
  ASSERT_NE(process_path, nullptr);

  FakeEnv empty;
  EXPECT_EQ(empty.var("PATH"), std::nullopt);
  EXPECT_TRUE(empty.variables().empty());

  FakeEnv given({{"HOME", "/h"}, {"EMPTY", ""}});
  EXPECT_EQ(given.var("HOME"), "/h");
  EXPECT_EQ(given.var("EMPTY"), "");  // present though empty
  given.set_var("HOME", "/other");
  given.set_var("ADDED", "1");
  given.unset_var("EMPTY");
  EXPECT_EQ(given.variables(), (platform::Environment{{"HOME", "/other"}, {"ADDED", "1"}}));

  // Takes the process environment at the moment of the call; later edits to the copy stay in the
  // copy.
  FakeEnv copied = FakeEnv::with_process_environment();
  EXPECT_EQ(copied.variables(), platform::current_environment());
  EXPECT_EQ(copied.var("PATH"), std::string(process_path));
  copied.set_var("MARROWBY_FAKE_ENV_MARKER", "set in the copy");
  copied.unset_var("PATH");
  // Neither the added marker nor the removed PATH reaches the process environment.
  EXPECT_EQ(std::getenv("MARROWBY_FAKE_ENV_MARKER"), nullptr);
  EXPECT_STREQ(std::getenv("PATH"), process_path);
}

TEST(FakeEnvClock, MovesOnlyWhenAdvanced) {
  FakeEnv env({}, kStart);
  EXPECT_EQ(env.wall_now(), kStart.wall);
  EXPECT_EQ(env.monotonic_now(), kStart.monotonic);
  env.advance(90s);
  EXPECT_EQ(env.wall_now(), kStart.wall + 90s);
  EXPECT_EQ(env.monotonic_now(), kStart.monotonic + 90s);
  // A backward move throws, and the next line shows the clock was left where it was.
  EXPECT_THROW(env.advance(-1s), std::invalid_argument);
  EXPECT_EQ(env.monotonic_now(), kStart.monotonic + 90s);

  // A zero sleep returns true at once without registering a sleeper, so no advance is needed.
  EXPECT_TRUE(env.sleep_for(0ms));  // nothing to wait for
  EXPECT_EQ(env.sleepers(), 0u);
}

// A loop that sleeps 100 ms at a time is stepped in 40 ms moves: each sleep
// must end at the first move that reaches its deadline and not before, which
// the time the loop sees on waking shows.
TEST(FakeEnvClock, ASleepEndsWhenTheClockReachesItsDeadline) {
  FakeEnv env({}, kStart);
  std::vector<steady::duration> woke_at;
  // sleep_for returns false once stop is requested, which is what ends this loop.
  std::jthread loop([&](std::stop_token stop) {
    while (env.sleep_for(100ms, stop)) woke_at.push_back(env.monotonic_now() - kStart.monotonic);
  });
  // Nine moves of 40 ms give 360 ms in all. Waiting for the loop to be asleep before each move
  // keeps any move from passing unseen. Trace: the first sleep ends at 120. The next is due at 220
  // and ends at 240. The last is due at 340 and ends at 360.
  for (int step = 0; step < 9; ++step) {
    ASSERT_TRUE(env.wait_for_sleepers(1)) << "step " << step;
    env.advance(40ms);
  }
  // Makes sure the loop has recorded its 360 ms wake and is asleep again before it is stopped.
  // woke_at is read only after join.
  ASSERT_TRUE(env.wait_for_sleepers(1));
  loop.request_stop();
  loop.join();
  // 100 ms after 0 ends at 120; 100 after 120 at 240; 100 after 240 at 360.
  EXPECT_EQ(woke_at, (std::vector<steady::duration>{120ms, 240ms, 360ms}));
}

TEST(FakeEnvClock, AdvanceWakesOnlyTheSleepersWhoseTimeHasCome) {
  FakeEnv env({}, kStart);
  auto short_sleep = std::async(std::launch::async, [&] { return env.sleep_for(50ms); });
  // The first sleeper is registered before the second starts, so the count of 2 below means both
  // are waiting.
  ASSERT_TRUE(env.wait_for_sleepers(1));
  auto long_sleep = std::async(std::launch::async, [&] { return env.sleep_for(500ms); });
  ASSERT_TRUE(env.wait_for_sleepers(2));

  // 60 ms passes the 50 ms deadline but not the 500 ms one.
  env.advance(60ms);
  EXPECT_TRUE(short_sleep.get());
  EXPECT_EQ(env.sleepers(), 1u);  // the long one still waits

  // 60 + 440 = 500 reaches the long deadline exactly, and reaching it is enough to wake.
  env.advance(440ms);
  EXPECT_EQ(env.sleepers(), 0u);  // counted out at once, even before it runs
  EXPECT_TRUE(long_sleep.get());
}

TEST(FakeEnvClock, AStopRequestEndsASleepWithFalse) {
  FakeEnv env({}, kStart);
  std::stop_source source;
  auto sleeping = std::async(std::launch::async, [&] { return env.sleep_for(1h, source.get_token()); });
  ASSERT_TRUE(env.wait_for_sleepers(1));
  source.request_stop();
  EXPECT_FALSE(sleeping.get());
  // Ending a sleep by stop request does not move the clock.
  EXPECT_EQ(env.monotonic_now(), kStart.monotonic);

  // A token already stopped wins even over a zero sleep, so the stop is checked before the zero
  // shortcut.
  EXPECT_FALSE(env.sleep_for(0ms, source.get_token()));  // requested already
  EXPECT_EQ(env.sleepers(), 0u);
}

TEST(FakeEnvClock, TheRealClockOnRequest) {
  FakeEnv env({}, kStart);
  // From here readings come from the system clocks, bracketed below by real readings taken around
  // them.
  env.use_real_clock();
  auto wall_before = wall::now();
  auto steady_before = steady::now();
  auto w = env.wall_now();
  auto m = env.monotonic_now();
  EXPECT_TRUE(wall_before <= w && w <= wall::now());
  EXPECT_TRUE(steady_before <= m && m <= steady::now());
  EXPECT_TRUE(env.sleep_for(1ms));
  // Moving the clock by hand is refused once the real clock is in use.
  EXPECT_THROW(env.advance(1s), std::logic_error);
}

// Each test gets a fresh uniquely named temporary directory and a default FakeEnv whose file calls
// act on the real disk.
class FakeEnvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowby-fake-env-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, hence the writable buffer; a null result aborts setup.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  std::string content(const fs::path& p) {
    auto text = platform::PosixEnv().read_file(p);
    // A failed read is rendered in angle brackets, so it can never equal an expected file content.
    return text ? *text : "<" + text.error() + ">";
  }
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Sorted so comparisons do not depend on directory iteration order.
    std::sort(names.begin(), names.end());
    return names;
  }

  FakeEnv env_;
  fs::path dir_;
};

const std::string kDiskFull = io_error_text(ENOSPC);

// Each case puts "old" in place by a real write, expects the injected error and unchanged content,
// then shows the same call still works on a sibling path.
TEST_F(FakeEnvFiles, InjectedWriteFailuresLeaveTheFileAsItWas) {
  using Write = std::function<Status(FakeEnv&, const fs::path&)>;
  struct Case {
    std::string name;
    Write write;
  };
  auto through_open = [](WriteMode mode) -> Write {
    return [mode](FakeEnv& env, const fs::path& p) -> Status {
      auto file = env.open_for_writing(p, mode);
      // An open that fails passes its own error through; with the rule in place, either the open
      // or the append must report the injected error.
      if (!file) return fail(file.error());
      return (*file)->append("new");
    };
  };
  const std::vector<Case> cases = {
      {"write_file", [](FakeEnv& env, const fs::path& p) { return env.write_file(p, "new"); }},
      {"append_file", [](FakeEnv& env, const fs::path& p) { return env.append_file(p, "new"); }},
      {"replace_file", [](FakeEnv& env, const fs::path& p) { return env.replace_file(p, "new"); }},
      {"open to truncate", through_open(WriteMode::kTruncate)},
      {"open to append", through_open(WriteMode::kAppend)},
      {"resize_file", [](FakeEnv& env, const fs::path& p) { return env.resize_file(p, 1); }},
  };
  const fs::path struck = dir_ / "settings.json";
  const fs::path spared = dir_ / "other.json";
  env_.fail_writes_to(dir_ / "." / "settings.json", kDiskFull);  // the same path, spelt otherwise
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::PosixEnv().write_file(struck, "old"));
    auto failed = c.write(env_, struck);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kDiskFull);
    EXPECT_EQ(content(struck), "old");
    ASSERT_TRUE(platform::PosixEnv().write_file(spared, "old"));
    EXPECT_TRUE(c.write(env_, spared));
    // The sibling is removed each round, so the final listing shows no staging or stray file left
    // behind by any case.
    ASSERT_TRUE(env_.remove(spared));
  }
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"settings.json"});

  // Dropping all rules lets the very write that failed above go through.
  env_.clear_failures();
  EXPECT_TRUE(env_.write_file(struck, "new"));
  EXPECT_EQ(content(struck), "new");
}

TEST_F(FakeEnvFiles, ARuleStrikesAFileAlreadyOpen) {
  const fs::path log = dir_ / "service.log";
  auto file = env_.open_for_writing(log, WriteMode::kAppend);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->append("before "));

  // A predicate rule strikes every path it accepts, here any .log file.
  env_.fail_writes_to([](const fs::path& p) { return p.extension() == ".log"; }, kDiskFull);
  auto append = (*file)->append("after");
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error(), kDiskFull);
  auto sync = (*file)->sync();
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error(), kDiskFull);
  // Seven bytes, the length of "before ", so the failed append wrote nothing.
  EXPECT_EQ((*file)->size(), 7u);
  // Closing still succeeds under the rule, and the data written before the rule survives.
  EXPECT_TRUE((*file)->close());
  EXPECT_EQ(content(log), "before ");
}

TEST_F(FakeEnvFiles, InjectedRenameFailures) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(env_.write_file(target, "old"));
  ASSERT_TRUE(env_.write_file(dir_ / "staged", "staged"));
  const std::string busy = io_error_text(EBUSY);
  env_.fail_renames_to(target, busy);

  auto renamed = env_.rename(dir_ / "staged", target);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), busy);
  // replace_file reports the rename error, so it ends with a rename onto the target, which is
  // struck too.
  auto replaced = env_.replace_file(target, "new");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), busy);
  EXPECT_EQ(content(target), "old");
  // Both the staged file and the target stay as they were, and replace_file leaves no file of its
  // own behind.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"staged", "state.json"}));

  // Renames elsewhere and writes to the target are not struck.
  EXPECT_TRUE(env_.rename(dir_ / "staged", dir_ / "moved"));
  EXPECT_TRUE(env_.write_file(target, "written"));
}

TEST_F(FakeEnvFiles, InjectedReadFailures) {
  const fs::path file = dir_ / "config.json";
  ASSERT_TRUE(env_.write_file(file, "{}"));
  auto opened_before = env_.open_for_reading(file);
  ASSERT_TRUE(opened_before);

  const std::string denied = io_error_text(EACCES);
  // The rule covers read_file, new opens, and a handle opened before the rule existed.
  env_.fail_reads_of(file, denied);
  EXPECT_EQ(env_.read_file(file), Result<std::string>(fail(denied)));
  auto open = env_.open_for_reading(file);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), denied);
  char buffer[8];
  auto read = (*opened_before)->read(buffer, sizeof buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), denied);

  // Writing is not reading.
  EXPECT_TRUE(env_.write_file(file, "[]"));
  env_.clear_failures();
  EXPECT_EQ(env_.read_file(file), "[]");
}

TEST_F(FakeEnvFiles, InjectedLockFailures) {
  const fs::path struck = dir_ / "config.json.lock";
  const std::string denied = io_error_text(EACCES);
  env_.fail_locks_of(struck, denied);
  // Both the waiting and the non-waiting form fail at once with the injected error.
  for (bool wait : {true, false}) {
    auto lock = env_.lock_file(struck, wait);
    ASSERT_FALSE(lock) << "wait " << wait;
    EXPECT_EQ(lock.error(), denied);
  }
  EXPECT_TRUE(names_in(dir_).empty());  // no lock file was made

  auto other = env_.lock_file(dir_ / "other.lock", false);
  // Success holds a lock object that must itself test true.
  ASSERT_TRUE(other && *other);
  // Writing the lock file is not locking it.
  EXPECT_TRUE(env_.write_file(struck, "note"));
  env_.clear_failures();
  auto after = env_.lock_file(struck, false);
  ASSERT_TRUE(after && *after);
}

// The opener a FakeEnv starts for real is found and started with the
// FakeEnv's own variables, not the process's.
TEST_F(FakeEnvFiles, RecordsUntilToldToOpenForRealWithItsOwnVariables) {
  const fs::path record = dir_ / "opened.txt";
  const fs::path opener = dir_ / "record-opener";
  // The script writes its first argument and OPENER_MARK to a side file, then moves it onto the
  // record path.
  ASSERT_TRUE(env_.write_file(opener, "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$OPENER_MARK\" > '" +
                                          (dir_ / "opening").string() + "'\nmv '" + (dir_ / "opening").string() +
                                          "' '" + record.string() + "'\n"));
  ASSERT_TRUE(env_.set_permissions(opener, 0700));
  // PATH is copied in so the script's shell can find printf and mv under the fake's own variables.
  FakeEnv env({{"MARROWBY_OPENER", opener.string()},
               {"OPENER_MARK", "from the fake"},
               {"PATH", platform::find_environment_variable(platform::current_environment(), "PATH").value_or("")}});
  EXPECT_TRUE(env.open_with_default_handler("https://example.org/a"));
  EXPECT_TRUE(env.reveal_in_folder("/data/exports/song.wav"));
  EXPECT_TRUE(env.open_with_default_handler("/data/exports"));
  // Reveals are kept apart from opens, and neither list leads to anything being run while
  // recording.
  EXPECT_EQ(env.opened(), (std::vector<std::string>{"https://example.org/a", "/data/exports"}));
  EXPECT_EQ(env.revealed(), std::vector<fs::path>{"/data/exports/song.wav"});
  EXPECT_FALSE(fs::exists(record));

  env.use_real_opener();
  ASSERT_TRUE(env.open_with_default_handler("https://example.org/b"));
  // The opener runs on its own; its record appears whole (renamed into place).
  const auto deadline = steady::now() + 30s;
  while (!fs::exists(record) && steady::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(content(record), "https://example.org/b from the fake\n");
  // An open done for real is not added to the recorded list.
  EXPECT_EQ(env.opened().size(), 2u);
}

}  // namespace
}  // namespace marrowby::testkit
