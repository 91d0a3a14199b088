// A program that the sound-server tests start with an environment of their
// choosing (the sound server's address lives only in the environment, which
// the test process keeps as it is): it plays one recording through the
// system's default output device and says how that went on standard output.
//
//   audio_output_probe <recording>
//
// Exit 0: "played <seconds>", the position where the sound paused itself at
// its end. Exit 2: "no output: <error>" when the default device cannot be
// opened. Exit 1: anything else, with its reason.
#include <chrono>
#include <cstdio>

#include "audio_engine/engine.h"
#include "platform/audio/audio_output.h"
#include "platform/env.h"

namespace ae = marrowby::audio_engine;
namespace pl = marrowby::platform;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: audio_output_probe <recording>\n");
    return 1;
  }
  pl::PosixEnv env;
  auto output = pl::open_default_audio_output();
  if (!output) {
    std::printf("no output: %s\n", output.error().c_str());
    return 2;
  }
  if ((*output)->render_may_wait()) {
    std::printf("the default device has no clock\n");
    return 1;
  }
  auto manager = ae::AudioManager::create({}, *output);
  if (!manager) {
    std::printf("no manager: %s\n", manager.error().c_str());
    return 1;
  }
  auto data = ae::StreamingSoundData::from_file(env, argv[1]);
  if (!data) {
    std::printf("no recording: %s\n", data.error().c_str());
    return 1;
  }
  auto handle = (*manager)->play(std::move(*data));
  if (!handle) {
    std::printf("not played: %s\n", handle.error().c_str());
    return 1;
  }
  // The device plays in real time; the sound pauses itself at its end.
  const auto deadline = env.monotonic_now() + std::chrono::seconds(30);
  while (handle->state() != ae::PlaybackState::Paused && env.monotonic_now() < deadline) {
    env.sleep_for(std::chrono::milliseconds(10));
  }
  if (handle->state() != ae::PlaybackState::Paused) {
    std::printf("the device never consumed the sound\n");
    return 1;
  }
  std::printf("played %.3f\n", handle->position());
  return 0;
}
