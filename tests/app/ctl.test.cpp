// marrowby-ctl: the real executable on a fresh data root, and the run loop
// with stand-in commands.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "app/assembly.h"
#include "app_test_support.h"
#include "platform/env.h"
#include "support/json.h"
#include "testkit/files.h"

using namespace marrowby;
using namespace marrowby::app::testing;

namespace {

using testkit::read_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

struct CtlRun {
  int status = -1;
  std::string out;
  std::string err;
};

class CtlBinaryTest : public ::testing::Test {
 protected:
  // `env` goes before the command: "NAME=value " pairs. The user's
  // environment names the paced null output, which keeps a machine without
  // sound from adding its audio complaint to the lines checked below, unless
  // `null_output` is false.
  CtlRun ctl(const std::vector<std::string>& args, const std::string& input = "", const std::string& env = "",
             const std::string& executable = "marrowby-ctl", bool null_output = true) {
    std::filesystem::path binary = build_dir() / executable;
    auto in = user.root() / "stdin.txt";
    std::ofstream(in) << input;
    std::string cmd;
    for (const auto& [name, value] : user.environment()) {
      if (name == "MARROWBY_AUDIO_OUTPUT" && !null_output) continue;
      cmd += name + "=" + shell_quote(value) + " ";
    }
    cmd += env + shell_quote(binary.string());
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " < " + shell_quote(in.string()) + " > " + shell_quote((user.root() / "out.txt").string()) + " 2> " +
           shell_quote((user.root() / "err.txt").string());
    int raw = std::system(cmd.c_str());
    CtlRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_file(user.root() / "out.txt").value_or("");
    r.err = read_file(user.root() / "err.txt").value_or("");
    return r;
  }
  TempUser user;
};

TEST_F(CtlBinaryTest, InvokePrintsTheStartupInformationOfAFreshDataRoot) {
  auto r = ctl({"invoke", "get_startup_info", "{}"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  auto answer = OrderedJson::parse(lines[0]);
  EXPECT_EQ(answer["config"]["reelhall_home"], user.data_root().string());
  EXPECT_EQ(answer["needs_first_run"], true);
  EXPECT_EQ(answer["startup_recovery"]["current_shell_version"], "0.2.9");
  // Key order of the record is kept.
  EXPECT_EQ(answer.begin().key(), "config");
  EXPECT_TRUE(std::filesystem::exists(user.data_root() / "desktop-config.json"));
  EXPECT_EQ(lines_of(r.err), std::vector<std::string>({"[shutdown] stopping the local services once before exit",
                                                       "[shutdown] no local services were running"}));
}

TEST_F(CtlBinaryTest, RunExecutesLinesInOrderAndReportsErrors) {
  auto r = ctl({"run"},
               "get_startup_info {}\n"
               "\n"
               "nope {}\n"
               "clear_startup_recovery_guards\n"
               "get_startup_info {not json\n"
               "get_startup_info " +
                   std::string(100000, '[') + "\n");
  EXPECT_EQ(r.status, 1);
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0].rfind("{\"config\":", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "ERROR: Command nope not found");
  EXPECT_EQ(lines[2], R"({"current_shell_version":"0.2.9","pending_shell_update_version":null,)"
                      R"("last_auto_attempted_shell_update_version":null,"last_auto_attempted_payload_version":null})");
  EXPECT_EQ(lines[3].rfind("ERROR: invalid JSON arguments for get_startup_info: ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "ERROR: invalid JSON arguments for get_startup_info: JSON nested deeper than 512 levels");
}

TEST_F(CtlBinaryTest, UsageErrorsExitWithTwo) {
  EXPECT_EQ(ctl({}).status, 2);
  EXPECT_EQ(ctl({"invoke"}).status, 2);
  EXPECT_EQ(ctl({"frobnicate"}).status, 2);
}

// The command line runs the commands on the headless host: it loads none of
// the window backend's libraries, which would cost every call their loading.
TEST_F(CtlBinaryTest, LoadsNoLibraryOfTheWindowBackend) {
  // The dynamic loader lists what the executable loads instead of running it.
  auto r = ctl({}, "", "LD_TRACE_LOADED_OBJECTS=1 ");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.out.find("libstdc++"), std::string::npos) << r.out;
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libsoup-3"})
    EXPECT_EQ(r.out.find(library), std::string::npos) << library << " is loaded:\n" << r.out;
}

// FFmpeg, PortAudio and the hundred libraries they bring live in the audio
// module, which loads when sound is first wanted; libcurl and libarchive load
// at the first request and the first archive: neither executable pays for
// them when it starts.
TEST_F(CtlBinaryTest, NeitherExecutableLoadsTheAudioHttpOrArchiveLibrariesAtStart) {
  for (const char* executable : {"marrowby-ctl", "marrowby-desktop"}) {
    // The sanitizer trees build the test binaries and marrowby-ctl only.
    if (!std::filesystem::exists(build_dir() / executable)) continue;
    auto r = ctl({}, "", "LD_TRACE_LOADED_OBJECTS=1 ", executable);
    ASSERT_EQ(r.status, 0) << executable << ": " << r.err;
    ASSERT_NE(r.out.find("libstdc++"), std::string::npos) << r.out;
    for (const char* library : {"libavformat", "libavcodec", "libavutil", "libswresample", "libportaudio", "libjack",
                                "libcurl", "libarchive"})
      EXPECT_EQ(r.out.find(library), std::string::npos) << executable << " loads " << library << ":\n" << r.out;
  }
}

// A command that wants no sound opens no output and writes no audio line,
// also on a machine without a sound device; an audio command loads the
// module beside the executable and plays.
TEST_F(CtlBinaryTest, OnlyAudioCommandsLoadTheAudioModule) {
  auto quiet = ctl({"invoke", "get_startup_info", "{}"}, "", "", "marrowby-ctl", false);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("audio"), std::string::npos) << quiet.err;
  EXPECT_FALSE(std::filesystem::exists(user.data_root() / "logs" / "native-audio.log"));

  const auto stem = user.root() / "drums.wav";
  write_test_wav(stem);
  auto played = ctl({"run"}, "audio_load_tracks {\"tracks\":[[\"drums\",[\"" + stem.string() +
                                 "\"]]]}\naudio_play {}\naudio_get_status {}\n");
  EXPECT_EQ(played.status, 0) << played.out << played.err;
  auto lines = lines_of(played.out);
  ASSERT_EQ(lines.size(), 3u) << played.out << played.err;
  EXPECT_EQ(lines[0], "null");
  EXPECT_EQ(lines[1], "null");
  EXPECT_EQ(OrderedJson::parse(lines[2])["loadedTrackIds"], OrderedJson::array({"drums"})) << lines[2];
}

// An installation whose audio module is damaged still starts and answers
// every other command; the audio commands fail with the player's error, and
// the audio log says what the loader found wrong. A module cut short is
// refused before the loader maps it: mapped, it would kill the process at
// the first touch of a page past its end.
TEST_F(CtlBinaryTest, ADamagedAudioModuleFailsOnlyTheAudioCommands) {
  auto module_bytes = read_file(build_dir() / "marrowby-audio.so");
  ASSERT_TRUE(module_bytes);
  struct Case {
    std::string name;
    std::string content;
    std::string reason;  // in the log, after the module's path
  };
  const std::vector<Case> cases = {
      {"text", "not a shared object", ": file too short"},
      {"cut-to-4k", module_bytes->substr(0, 4096), " is damaged: its LOAD segment (program header "},
      {"cut-to-64k", module_bytes->substr(0, 65536), " is damaged: its LOAD segment (program header "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto install = user.root() / c.name;
    const auto executable = install / "bin" / "marrowby-ctl";
    const auto module = install / "lib" / "marrowby-desktop" / "marrowby-audio.so";
    std::filesystem::create_directories(executable.parent_path());
    std::filesystem::create_directories(module.parent_path());
    std::filesystem::copy_file(build_dir() / "marrowby-ctl", executable);
    std::ofstream(module, std::ios::binary) << c.content;

    auto quiet = ctl({"invoke", "get_downloads_folder_path", "{}"}, "", "", executable.string());
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(OrderedJson::parse(lines_of(quiet.out).at(0)), (user.root() / "Downloads").string());

    const auto stem = user.root() / "drums.wav";
    write_test_wav(stem);
    auto played = ctl({"run"},
                      "audio_load_tracks {\"tracks\":[[\"drums\",[\"" + stem.string() +
                          "\"]]]}\nget_downloads_folder_path {}\naudio_get_status {}\n",
                      "", executable.string());
    EXPECT_EQ(played.status, 1) << played.out << played.err;
    auto lines = lines_of(played.out);
    ASSERT_EQ(lines.size(), 3u) << played.out << played.err;
    EXPECT_EQ(lines[0], "ERROR: Audio manager not initialized");
    EXPECT_EQ(OrderedJson::parse(lines[1]), (user.root() / "Downloads").string());
    EXPECT_EQ(OrderedJson::parse(lines[2])["phase"], "error") << lines[2];
    auto log = read_file(user.data_root() / "logs" / "native-audio.log").value_or("");
    EXPECT_NE(log.find("manager_init_failed error=Failed to load the audio back end: " + module.string() + c.reason),
              std::string::npos)
        << log;
  }
}

TEST_F(CtlBinaryTest, RestartEndsTheRunAfterTheShutdown) {
  auto r = ctl({"run"}, "restart_app {}\nget_startup_info {}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("[shutdown] stopping the local services once before exit"), std::string::npos) << r.err;
}

}  // namespace

namespace {

using namespace marrowby::framework;

TEST(CtlRunLoop, PrintsEventsAndWaitsForDetachedTasksBeforeTheShutdown) {
  TempUser user;
  CommandTable table;
  // Emits at once, answers, and leaves a detached task behind that emits
  // later; the run must not end before that task has.
  table.add("start", [](const Args& args, const AppHandle& app) -> Result<OrderedJson> {
    auto name = args.text("name");
    if (!name) return fail(name.error());
    app.emit("marrowby://startup-step", OrderedJson{{"step", *name}, {"detail", nullptr}});
    app.spawn_blocking([app] { app.emit("marrowby://health-update", OrderedJson{{"healthy", true}}); });
    return OrderedJson::array({1, 2});
  });
  table.add("fails", [](const Args&, const AppHandle&) -> Result<OrderedJson> {
    return fail(std::string("Failed to start: port taken"));
  });
  std::istringstream in("start {\"name\":\"services\"}\nfails\nstart {}\n");
  std::ostringstream out, err;
  int status = marrowby::app::run_ctl(std::make_shared<marrowby::testkit::FakeEnv>(user.environment()),
                                      {"marrowby-ctl", "run"}, table, in, out, err);
  EXPECT_EQ(status, 1);
  auto lines = lines_of(out.str());
  // The late events may come at any point after their command answered, but
  // before the run ends.
  std::vector<std::string> answers, events;
  for (const auto& l : lines) (l.rfind("EVENT ", 0) == 0 ? events : answers).push_back(l);
  EXPECT_EQ(answers, (std::vector<std::string>{
                         "[1,2]", "ERROR: Failed to start: port taken",
                         "ERROR: invalid args `name` for command `start`: command start missing required key name"}));
  EXPECT_EQ(
      std::count(events.begin(), events.end(), R"(EVENT marrowby://startup-step {"step":"services","detail":null})"),
      1);
  EXPECT_EQ(std::count(events.begin(), events.end(), R"(EVENT marrowby://health-update {"healthy":true})"), 1);
  EXPECT_EQ(lines.front(), R"(EVENT marrowby://startup-step {"step":"services","detail":null})");
}

}  // namespace
