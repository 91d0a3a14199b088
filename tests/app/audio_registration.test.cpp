// The audio engine's bridge as the assembly registers it: there at once,
// loading the audio module and opening its output only once sound is wanted,
// in the background.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/assembly.h"
#include "app/commands.h"
#include "app/service_hooks.h"
#include "app_test_support.h"
#include "audio_engine/backend_loader.h"
#include "audio_engine/bridge.h"
#include "framework/invoke.h"
#include "platform/audio/audio_output.h"

using namespace marrowby;
using namespace marrowby::app;
using namespace marrowby::app::testing;

namespace {

namespace fs = std::filesystem;

// The back end of the audio module this build ships.
const audio_engine::AudioBackend& module_backend() {
  static const audio_engine::AudioBackend* backend = [] {
    auto loaded = audio_engine::load_audio_backend_from(build_dir() / audio_engine::kAudioModuleFileName);
    if (!loaded) throw std::runtime_error(loaded.error());
    return *loaded;
  }();
  return *backend;
}

// An output whose opening blocks until the test lets it finish.
class GatedOpening {
 public:
  audio_engine::AudioOutputOpener opener() {
    return [this]() -> Result<std::shared_ptr<platform::AudioOutput>> {
      std::unique_lock lock(mutex_);
      opened_on_ = std::this_thread::get_id();
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      return std::shared_ptr<platform::AudioOutput>(
          std::make_shared<platform::NullAudioOutput>(platform::NullPacing::RealTime));
    };
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  std::optional<std::thread::id> opened_on() {
    std::lock_guard lock(mutex_);
    return opened_on_;
  }
  // Blocks until the opening has begun.
  std::thread::id wait_for_opening() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return opened_on_.has_value(); });
    return *opened_on_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::optional<std::thread::id> opened_on_;
};

// Lets the opening finish however the test ends, before the bridge (which
// joins its opening thread) goes away.
struct ReleaseAtExit {
  GatedOpening& gate;
  ~ReleaseAtExit() { gate.release(); }
};

std::optional<Result<OrderedJson>> call(const framework::CommandTable& table, const framework::AppHandle& app,
                                        const std::string& name, OrderedJson args = OrderedJson::object()) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<Result<OrderedJson>> answer;
  const bool started = framework::dispatch_command(table, framework::Invocation{name, std::move(args), {"main", true}},
                                                   app, [&](std::optional<Result<OrderedJson>> a) {
                                                     std::lock_guard lock(m);
                                                     answer = std::move(a);
                                                     done = true;
                                                     cv.notify_all();
                                                   });
  EXPECT_TRUE(started) << name;
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done || !started; });
  return answer;
}

OrderedJson load_request(const fs::path& stem) {
  return OrderedJson{{"tracks", OrderedJson::array({OrderedJson::array({"drums", {stem.string()}})})}};
}

// An application handle on a headless host with the audio bridge registered.
struct AudioShell {
  // On the shipped module's back end, on the output `open_output` gives.
  explicit AudioShell(audio_engine::AudioOutputOpener open_output) {
    register_audio_engine_bridge(builder, audio_engine::playback_on(module_backend(), env, std::move(open_output)));
  }
  // As the assembly registers it, for an executable at `executable`.
  explicit AudioShell(const fs::path& executable) {
    env->set_executable_path(executable);
    register_audio_engine_bridge(builder);
  }
  std::shared_ptr<audio_engine::AudioEngineBridgeState> bridge() const {
    return app.state<audio_engine::AudioEngineBridgeState>();
  }
  std::vector<std::string> audio_log() const {
    std::vector<std::string> lines;
    std::ifstream in(user.data_root() / "logs" / "native-audio.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
  }

  TempUser user;
  std::shared_ptr<testkit::FakeEnv> env = std::make_shared<testkit::FakeEnv>(user.environment());
  std::shared_ptr<framework::HeadlessHost> host = std::make_shared<framework::HeadlessHost>(env);
  framework::Builder builder{env};
  framework::AppHandle app{host, builder.states()};
  framework::CommandTable table = build_command_table();
};

TEST(AudioBridgeRegistration, IsThereAtOnceAndOpensNothingUntilACommandWantsSound) {
  GatedOpening gate;
  AudioShell gated(gate.opener());
  ReleaseAtExit release{gate};
  const auto stem = gated.user.root() / "drums.wav";
  write_test_wav(stem);

  // A poll answers at once, with the idle status of an engine without tracks,
  // and opens nothing.
  auto status = call(gated.table, gated.app, "audio_get_status");
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status)["phase"], "idle");
  EXPECT_EQ((**status)["message"], "idle");
  EXPECT_EQ((**status)["errorMessage"], nullptr);
  EXPECT_FALSE(gate.opened_on().has_value()) << "the output was opened before any sound was wanted";
  EXPECT_FALSE(gated.bridge()->output_settled());

  // A load sent now starts the opening and waits for it instead of failing
  // without a manager.
  std::optional<Result<OrderedJson>> loaded;
  std::thread loader([&] { loaded = call(gated.table, gated.app, "audio_load_tracks", load_request(stem)); });
  EXPECT_NE(gate.wait_for_opening(), std::this_thread::get_id());
  EXPECT_FALSE(gated.bridge()->output_settled());
  gate.release();
  loader.join();

  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(*loaded) << loaded->error();
  EXPECT_EQ(**loaded, nullptr);
  auto after = call(gated.table, gated.app, "audio_get_status");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((**after)["phase"], "ready");
  EXPECT_EQ((**after)["loadedTrackIds"], OrderedJson::array({"drums"}));
}

TEST(AudioBridgeRegistration, TheDesktopOpensTheOutputWhenThePageAsksForTheWebUi) {
  // The desktop's assembly, for an executable in the build tree.
  TempUser user;
  auto env = std::make_shared<testkit::FakeEnv>(user.environment());
  env->set_executable_path(build_dir() / "marrowby-desktop");
  framework::Builder builder = assemble_builder(env, framework::Plugin{"dialog", {}});
  framework::AppHandle app(std::make_shared<framework::HeadlessHost>(env), builder.states());
  auto bridge = app.state<audio_engine::AudioEngineBridgeState>();

  // Start-up commands open nothing.
  for (const char* name : {"get_startup_info", "audio_get_status"}) {
    auto answer = call(builder.commands(), app, name);
    ASSERT_TRUE(answer && *answer) << name;
  }
  EXPECT_FALSE(bridge->opening_started());

  // The address of the web UI answers as it always does, and the module
  // starts loading beside it.
  auto address = call(builder.commands(), app, "get_web_url");
  ASSERT_TRUE(address && *address);
  EXPECT_EQ(**address, "http://127.0.0.1:3001");
  EXPECT_TRUE(bridge->opening_started());
  bridge->wait_for_output();
  auto engine = bridge->engine.lock();
  ASSERT_TRUE(engine.has_value());
  EXPECT_NE((**engine).manager, nullptr);
}

TEST(AudioBridgeRegistration, TheCommandLineOpensNothingForTheWebUiAddress) {
  AudioShell shell(build_dir() / "marrowby-ctl");
  auto address = call(shell.table, shell.app, "get_web_url");
  ASSERT_TRUE(address && *address);
  EXPECT_FALSE(shell.bridge()->opening_started());
}

TEST(AudioBridgeRegistration, TheShippedModuleBesideTheExecutablePlays) {
  // The assembly's own opener, for an executable in the build tree.
  AudioShell shell(build_dir() / "marrowby-desktop");
  const auto stem = shell.user.root() / "drums.wav";
  write_test_wav(stem);

  auto loaded = call(shell.table, shell.app, "audio_load_tracks", load_request(stem));
  ASSERT_TRUE(loaded && *loaded) << (loaded ? loaded->error() : "no answer");
  auto played = call(shell.table, shell.app, "audio_play");
  ASSERT_TRUE(played && *played) << (played ? played->error() : "no answer");
  auto status = call(shell.table, shell.app, "audio_get_status");
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status)["loadedTrackIds"], OrderedJson::array({"drums"}));
  EXPECT_EQ((**status)["errorMessage"], nullptr);
}

TEST(AudioBridgeRegistration, WithoutTheModuleOnlyAudioFails) {
  // An executable with no audio module beside it or in its lib folder.
  TempUser elsewhere;
  AudioShell shell(elsewhere.root() / "bin" / "marrowby-desktop");
  const auto stem = shell.user.root() / "drums.wav";
  write_test_wav(stem);

  auto loaded = call(shell.table, shell.app, "audio_load_tracks", load_request(stem));
  ASSERT_TRUE(loaded && !*loaded);
  EXPECT_EQ(loaded->error(), "Audio manager not initialized");
  auto status = call(shell.table, shell.app, "audio_get_status");
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status)["phase"], "error");
  auto log = shell.audio_log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1].rfind("[audio_engine] manager_init_failed error=Failed to load the audio back end: "
                         "marrowby-audio.so is neither beside the executable (",
                         0),
            0u)
      << log[1];
}

TEST(AudioBridgeRegistration, AnOutputThatFailsToOpenLeavesTheBridgeWithoutADevice) {
  AudioShell shell([]() -> Result<std::shared_ptr<platform::AudioOutput>> {
    return fail(std::string(platform::kNoDefaultOutputDeviceText));
  });

  auto loaded = call(shell.table, shell.app, "audio_load_tracks", load_request("/x.wav"));
  ASSERT_TRUE(loaded && !*loaded);
  EXPECT_EQ(loaded->error(), "Audio manager not initialized");
  auto played = call(shell.table, shell.app, "audio_play");
  ASSERT_TRUE(played && !*played);
  EXPECT_EQ(played->error(), "No native audio tracks are loaded");
  auto status = call(shell.table, shell.app, "audio_get_status");
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status)["phase"], "error");
}

}  // namespace
