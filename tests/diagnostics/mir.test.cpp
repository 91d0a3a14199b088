/*
 * Tests check_mir_engines, which reports two engines. Librosa is found by running a venv
 * interpreter that imports librosa and prints its version, and Beat This by a checkpoint path
 * below the runtime root. The interpreters here are shell scripts that log each call, so a test
 * can count the processes a check started. Answers are kept in a MirCheckCache for sixty seconds
 * per runtime root. A hung probe is killed with its process group once the limit passes on the
 * environment's clock.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data_root_fixture.h"
#include "diagnostics/mir_engines.h"
#include "platform/process.h"
#include "support/json.h"

namespace marrowby::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Missing answers the tests expect: no interpreter found, an interpreter that fails, and no
// checkpoint file.
const MirEngineStatus kVenvMissing{"Librosa", "Missing", std::nullopt, "Python venv not found in runtime directory"};
const MirEngineStatus kNotImportable{"Librosa", "Missing", std::nullopt,
                                     "librosa package not importable in the Python venv"};
const MirEngineStatus kNoCheckpoint{"Beat This", "Missing", std::nullopt,
                                    "Model file beat_this-final0.ckpt not found in model-cache"};

class MirEnginesTest : public testing::DataRootTest {
 protected:
  fs::path runtime() const { return home() / "runtime"; }

  // An executable shell script standing in for the venv's interpreter; every
  // run appends its arguments to `calls` beside it.
  void interpreter(const fs::path& path, const std::string& body) {
    // The script logs its arguments before running the body, so even a run that fails or is killed
    // leaves one line in calls.
    write(path, "#!/bin/sh\necho \"$@\" >> '" + (path.parent_path() / "calls").string() + "'\n" + body + "\n");
    // Owner read, write and execute, so the check can start the script directly.
    fs::permissions(path, fs::perms::owner_all);
  }
  // Each logged run must be the librosa version probe; a missing calls file reads as zero runs.
  static int calls(const fs::path& interpreter_path) {
    std::ifstream in(interpreter_path.parent_path() / "calls");
    int lines = 0;
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line, "-c import librosa; print(librosa.__version__)");
      ++lines;
    }
    return lines;
  }
  // The probe works in a folder under the data root's tmp directory, which must be removed after
  // every outcome, timeouts included.
  bool tmp_is_empty() const { return fs::is_empty(root_ / "tmp"); }

  // Shared by all checks within one test, unlike the fresh cache each probe case builds.
  MirCheckCache cache_;
};

TEST_F(MirEnginesTest, ProbeOutcomes) {
  env_.use_real_clock();
  struct Case {
    const char* what;
    std::string venv_body;       // empty: no venv/bin/python
    std::string workspace_body;  // empty: no workspace/.venv/bin/python
    MirEngineStatus expected;
  };
  // The expected details show the rules. Stdout is trimmed of surrounding white space, stderr is
  // ignored, and invalid bytes become the UTF-8 replacement character. Exit 0 with no output still
  // counts as Present, while any failing exit or signal reads as not importable.
  const std::vector<Case> cases = {
      {"version with a line end, noise on stderr",
       "echo 'warning: slow' >&2\nprintf '0.10.1\\n'",
       "",
       {"Librosa", "Present", "python", "librosa 0.10.1"}},
      {"exit 0 without output", "exit 0", "", {"Librosa", "Present", "python", "librosa "}},
      {"invalid UTF-8 is replaced",
       "printf ' 1.\\377 '",
       "",
       {"Librosa", "Present", "python", "librosa 1.\xEF\xBF\xBD"}},
      {"import fails", "echo 'ModuleNotFoundError' >&2\nexit 1", "", kNotImportable},
      {"killed by a signal", "kill -9 $$", "", kNotImportable},
      {"the first interpreter fails; the second is not tried", "exit 1", "echo 9.9", kNotImportable},
      {"only the workspace interpreter", "", "echo 0.9.2", {"Librosa", "Present", "python", "librosa 0.9.2"}},
      {"no interpreter", "", "", kVenvMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty runtime directory, so no interpreter from an earlier case
    // remains.
    fs::remove_all(runtime());
    fs::create_directories(runtime());
    if (!c.venv_body.empty()) interpreter(runtime() / "venv" / "bin" / "python", c.venv_body);
    if (!c.workspace_body.empty()) interpreter(runtime() / "workspace" / ".venv" / "bin" / "python", c.workspace_body);
    // A fresh cache; otherwise the first case's answer would be returned for all the rest.
    MirCheckCache cache;
    const MirDiagnostics mir = check_mir_engines(env_, load_config(), cache);
    EXPECT_EQ(mir.librosa, c.expected);
    EXPECT_EQ(mir.beat_this, kNoCheckpoint);
    // With both interpreters present the venv one is tried first and its failure is final, so the
    // workspace script must never have run.
    if (!c.workspace_body.empty() && !c.venv_body.empty()) {
      EXPECT_EQ(calls(runtime() / "workspace" / ".venv" / "bin" / "python"), 0);
    }
    // The probe's private output folder is gone again.
    EXPECT_TRUE(tmp_is_empty());
  }
}

TEST_F(MirEnginesTest, TheCheckpointIsLookedForBelowTheRuntimeRoot) {
  const auto config = load_config();
  const fs::path checkpoint = runtime() / "model-cache" / "torch" / "hub" / "checkpoints" / "beat_this-final0.ckpt";
  EXPECT_EQ(beat_this_checkpoint_path(runtime()), checkpoint);
  struct Case {
    const char* what;
    bool folder;
  };
  // A folder at the checkpoint path also counts as Present, with backend pytorch and the full path
  // as detail.
  for (const auto& c : {Case{"a file", false}, Case{"a folder of that name", true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(runtime());
    if (c.folder) {
      fs::create_directories(checkpoint);
    } else {
      write(checkpoint, "weights");
    }
    MirCheckCache cache;
    const MirDiagnostics mir = check_mir_engines(env_, config, cache);
    EXPECT_EQ(mir.beat_this, (MirEngineStatus{"Beat This", "Present", "pytorch", checkpoint.string()}));
    EXPECT_EQ(mir.librosa, kVenvMissing);
  }
}

TEST_F(MirEnginesTest, ACachedAnswerStartsNoProcessWithinTheMinute) {
  env_.use_real_clock();
  const auto config = load_config();
  const fs::path python = runtime() / "venv" / "bin" / "python";
  interpreter(python, "echo 0.10.1");
  const MirDiagnostics first = check_mir_engines(env_, config, cache_);
  EXPECT_EQ(first.librosa.status, "Present");
  // The world changes, the answer does not until the entry expires.
  write(beat_this_checkpoint_path(runtime()), "weights");
  fs::remove(python);
  const MirDiagnostics second = check_mir_engines(env_, config, cache_);
  EXPECT_EQ(second, first);
  // Rewriting the script logs nothing, so the single logged run shows the second check started no
  // process.
  interpreter(python, "echo 0.10.1");
  EXPECT_EQ(calls(python), 1);
}

// The cache on the fake clock: no interpreter, so the checks start no
// process and the checkpoint shows whether they ran.
TEST_F(MirEnginesTest, TheEntryExpiresSixtySecondsAfterTheCheckBegan) {
  const auto config = load_config();
  const fs::path checkpoint = beat_this_checkpoint_path(runtime());
  EXPECT_EQ(check_mir_engines(env_, config, cache_).beat_this.status, "Missing");
  write(checkpoint, "weights");
  env_.advance(59s);
  EXPECT_EQ(check_mir_engines(env_, config, cache_).beat_this.status, "Missing");
  // At 59.999 seconds after the first check the cached Missing still stands; the next millisecond
  // reaches 60 and expires it.
  env_.advance(999ms);
  EXPECT_EQ(check_mir_engines(env_, config, cache_).beat_this.status, "Missing");
  env_.advance(1ms);
  EXPECT_EQ(check_mir_engines(env_, config, cache_).beat_this.status, "Present");
  // The new entry counts from its own check.
  fs::remove(checkpoint);
  // The new entry began at 60 s, so at 90 s Present is kept, and at 120 s the entry expires and
  // the removal is seen.
  env_.advance(30s);
  EXPECT_EQ(check_mir_engines(env_, config, cache_).beat_this.status, "Present");
  env_.advance(30s);
  EXPECT_EQ(check_mir_engines(env_, config, cache_).beat_this.status, "Missing");
}

// The cached answer is tied to the runtime root. Activating payload 1.2.0 moves the root to
// payloads/1.2.0, so the next check runs at once instead of returning the cached answer.
TEST_F(MirEnginesTest, AnotherRuntimeRootChecksAgainAtOnce) {
  const auto config = load_config();
  EXPECT_EQ(check_mir_engines(env_, config, cache_).beat_this, kNoCheckpoint);
  install_active_payload("1.2.0");
  const fs::path payload = runtime() / "payloads" / "1.2.0";
  write(beat_this_checkpoint_path(payload), "weights");
  const MirDiagnostics mir = check_mir_engines(env_, config, cache_);
  EXPECT_EQ(mir.beat_this.detail, beat_this_checkpoint_path(payload).string());
  // The payload's interpreter is an empty file: it cannot start.
  EXPECT_EQ(mir.librosa, kNotImportable);
  // The slot now belongs to the payload: going back checks again too.
  fs::remove(runtime() / "active-payload-version");
  EXPECT_EQ(check_mir_engines(env_, config, cache_).beat_this, kNoCheckpoint);
}

TEST_F(MirEnginesTest, AHungInterpreterIsKilledWithItsGroupWhenTheTimeLimitPasses) {
  const auto config = load_config();
  const fs::path python = runtime() / "venv" / "bin" / "python";
  // The script starts a background sleep and writes both pids to a temporary file, then renames it
  // so the test never reads a half-written pids file. It then waits on the helper.
  const fs::path pids = root_ / "pids";
  // The interpreter starts a helper of its own and both hang.
  interpreter(python, "sleep 1000 &\necho \"$$ $!\" > '" + pids.string() + ".tmp'\nmv '" + pids.string() + ".tmp' '" +
                          pids.string() + "'\nwait");
  std::optional<MirDiagnostics> result;
  // Runs on its own thread because the check blocks until the fake clock passes the 20 second
  // limit.
  std::thread check([&] { result = check_mir_engines(env_, config, cache_, 20s); });

  // Both processes run before the clock passes the limit.
  while (!fs::exists(pids)) std::this_thread::yield();
  // Waits until one sleeper is blocked on the fake clock, so the advance cannot come before the
  // check starts waiting.
  ASSERT_TRUE(env_.wait_for_sleepers(1));
  env_.advance(20s);
  check.join();

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->librosa, (MirEngineStatus{"Librosa", "Missing", std::nullopt,
                                              "Failed to check librosa: the Python venv did not answer within 20 "
                                              "seconds"}));
  std::uint32_t shell_pid = 0;
  std::uint32_t helper_pid = 0;
  // Reads the shell's pid, then the helper's; both are needed to confirm the group kill.
  std::ifstream(pids) >> shell_pid >> helper_pid;
  ASSERT_NE(helper_pid, 0u);
  // SIGKILL is not instant: wait for the kernel to finish both.
  while (platform::process_running(shell_pid) || platform::process_running(helper_pid)) std::this_thread::yield();
  EXPECT_TRUE(tmp_is_empty());
  // The timed-out answer is cached like any other.
  EXPECT_EQ(check_mir_engines(env_, config, cache_, 20s), *result);
}

// Each engine is written with keys name, status, backend and detail, beat_this comes before
// librosa, and an absent backend is null.
TEST(MirJson, KeysInOrderWithNulls) {
  const MirDiagnostics mir{{"Beat This", "Present", "pytorch", "/r/x.ckpt"}, kVenvMissing};
  EXPECT_EQ(dump_compact(mir_diagnostics_to_ordered_json(mir)),
            "{\"beat_this\":{\"name\":\"Beat This\",\"status\":\"Present\",\"backend\":\"pytorch\",\"detail\":\"/r/"
            "x.ckpt\"},\"librosa\":{\"name\":\"Librosa\",\"status\":\"Missing\",\"backend\":null,\"detail\":"
            "\"Python venv not found in runtime directory\"}}");
}

}  // namespace
}  // namespace marrowby::diagnostics
