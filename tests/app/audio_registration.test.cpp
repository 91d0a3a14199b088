// The audio engine's bridge as the assembly registers it: there at once,
// with its output device opened in the background.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/commands.h"
#include "app/service_hooks.h"
#include "app_test_support.h"
#include "audio_engine/bridge.h"
#include "framework/invoke.h"
#include "platform/audio/audio_output.h"

using namespace marrowby;
using namespace marrowby::app;
using namespace marrowby::app::testing;

namespace {

// An output whose opening blocks until the test lets it finish.
class GatedOpening {
 public:
  audio_engine::AudioOutputOpener opener() {
    return [this]() -> Result<std::shared_ptr<platform::AudioOutput>> {
      std::unique_lock lock(mutex_);
      opened_on_ = std::this_thread::get_id();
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

// 0.1 s of a quiet 16-bit stereo tone at 48 kHz.
void write_wav(const std::filesystem::path& path) {
  constexpr std::uint32_t kRate = 48000, kFrames = 4800;
  std::string data;
  for (std::uint32_t i = 0; i < kFrames * 2; ++i) {
    const auto sample = static_cast<std::int16_t>((i % 96) * 40 - 1920);
    data.push_back(static_cast<char>(sample & 0xff));
    data.push_back(static_cast<char>((sample >> 8) & 0xff));
  }
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  std::string wav = "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) +
                    u16(2) + u32(kRate) + u32(kRate * 4) + u16(4) + u16(16) + "data" +
                    u32(static_cast<std::uint32_t>(data.size())) + data;
  std::ofstream(path, std::ios::binary) << wav;
}

std::optional<Result<OrderedJson>> call(const framework::CommandTable& table, const framework::AppHandle& app,
                                        const std::string& name, OrderedJson args) {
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

TEST(AudioBridgeRegistration, IsThereAtOnceAndItsCommandsWaitForTheOutput) {
  TempUser user;
  const auto stem = user.root() / "drums.wav";
  write_wav(stem);
  GatedOpening gate;
  auto env = std::make_shared<testkit::FakeEnv>(user.environment());
  auto host = std::make_shared<framework::HeadlessHost>(env);
  framework::Builder builder(env);
  // Returns although the output is still opening.
  register_audio_engine_bridge(builder, gate.opener());
  ReleaseAtExit release{gate};
  framework::AppHandle app(host, builder.states());
  const auto table = build_command_table();

  // A poll answers at once, with the idle status of an engine without tracks.
  auto status = call(table, app, "audio_get_status", OrderedJson::object());
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status)["phase"], "idle");
  EXPECT_EQ((**status)["message"], "idle");
  EXPECT_EQ((**status)["errorMessage"], nullptr);

  // A load sent now waits for the output instead of failing without one. It
  // has begun once it cached its "loading" status.
  std::optional<Result<OrderedJson>> loaded;
  std::thread loader([&] {
    loaded = call(table, app, "audio_load_tracks",
                  OrderedJson{{"tracks", OrderedJson::array({OrderedJson::array({"drums", {stem.string()}})})}});
  });
  auto bridge = app.state<audio_engine::AudioEngineBridgeState>();
  auto cached_phase = [&] {
    auto cache = bridge->status_cache.lock();
    return cache ? (**cache).phase : std::string();
  };
  while (cached_phase() != "loading") std::this_thread::yield();
  EXPECT_FALSE(bridge->output_settled());
  gate.release();
  loader.join();

  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(*loaded) << loaded->error();
  EXPECT_EQ(**loaded, nullptr);
  auto after = call(table, app, "audio_get_status", OrderedJson::object());
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((**after)["phase"], "ready");
  EXPECT_EQ((**after)["loadedTrackIds"], OrderedJson::array({"drums"}));
  ASSERT_TRUE(gate.opened_on().has_value());
  EXPECT_NE(*gate.opened_on(), std::this_thread::get_id()) << "the output was opened on the assembling thread";
}

TEST(AudioBridgeRegistration, AnOutputThatFailsToOpenLeavesTheBridgeWithoutADevice) {
  TempUser user;
  auto env = std::make_shared<testkit::FakeEnv>(user.environment());
  auto host = std::make_shared<framework::HeadlessHost>(env);
  framework::Builder builder(env);
  register_audio_engine_bridge(builder, []() -> Result<std::shared_ptr<platform::AudioOutput>> {
    return fail(std::string(platform::kNoDefaultOutputDeviceText));
  });
  framework::AppHandle app(host, builder.states());
  const auto table = build_command_table();

  auto loaded = call(table, app, "audio_load_tracks",
                     OrderedJson{{"tracks", OrderedJson::array({OrderedJson::array({"drums", {"/x.wav"}})})}});
  ASSERT_TRUE(loaded && !*loaded);
  EXPECT_EQ(loaded->error(), "Audio manager not initialized");
  auto played = call(table, app, "audio_play", OrderedJson::object());
  ASSERT_TRUE(played && !*played);
  EXPECT_EQ(played->error(), "No native audio tracks are loaded");
  auto status = call(table, app, "audio_get_status", OrderedJson::object());
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status)["phase"], "error");
}

}  // namespace
