#pragma once
// The audio output behind the playback engine: something that asks for
// interleaved stereo float frames at a fixed sample rate, from a thread of its
// own (a sound device) or from the caller's thread (a stepped null output).
// The engine mixes; an output only moves frames.
//
// Implementations: the default device of the system (PortAudio; the only code
// that talks to it) and a null output that discards or hands back what it is
// given, paced in real time or stepped by the caller.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "support/result.h"

namespace marrowby::platform {

inline constexpr int kAudioOutputChannels = 2;

// Fills `frames` interleaved stereo frames (2 × frames floats). Called from
// the output's thread; it must not wait for locks held by other threads
// unless the output says it may (render_may_wait).
using AudioRenderFn = std::function<void(float* interleaved, std::size_t frames)>;

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  virtual std::uint32_t sample_rate() const = 0;
  // True when no clock drives the output, so a render call may wait for
  // streams to catch up instead of playing silence.
  virtual bool render_may_wait() const = 0;
  // Starts asking `render` for frames. Fails with an error text when the
  // device cannot be started.
  virtual Status start(AudioRenderFn render) = 0;
  // Stops asking; when it returns no render call runs or will run. Idempotent.
  virtual void stop() = 0;
};

// How a null output asks for frames.
enum class NullPacing {
  RealTime,  // its own thread renders one buffer per buffer period
  Stepped,   // render_frames() renders on the caller's thread
};

class NullAudioOutput final : public AudioOutput {
 public:
  NullAudioOutput(NullPacing pacing, std::uint32_t sample_rate = 48000, std::size_t buffer_frames = 512);
  ~NullAudioOutput() override;

  std::uint32_t sample_rate() const override { return sample_rate_; }
  bool render_may_wait() const override { return pacing_ == NullPacing::Stepped; }
  Status start(AudioRenderFn render) override;
  void stop() override;

  // Stepped outputs only: renders `frames` frames now and answers them
  // (interleaved stereo). Answers silence when the output is not started.
  std::vector<float> render_frames(std::size_t frames);
  // The same into the caller's buffer of 2 × frames floats (left untouched
  // when the output is not started).
  void render_into(float* interleaved, std::size_t frames);

  // Frames rendered so far (either pacing).
  std::uint64_t frames_rendered() const;

 private:
  void run_paced();

  const NullPacing pacing_;
  const std::uint32_t sample_rate_;
  const std::size_t buffer_frames_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  AudioRenderFn render_;
  bool running_ = false;
  std::uint64_t frames_rendered_ = 0;
  std::thread thread_;
};

// The text answered when the system has no default output device.
inline constexpr const char* kNoDefaultOutputDeviceText = "Cannot find the default audio output device";

// Opens the system's default output device with its default sample rate and
// buffer size, stereo float. Error: kNoDefaultOutputDeviceText, or the
// device library's text.
Result<std::shared_ptr<AudioOutput>> open_default_audio_output();

inline constexpr const char* kAudioOutputVariable = "MARROWBY_AUDIO_OUTPUT";

// The output the application plays through: MARROWBY_AUDIO_OUTPUT=null (as
// `env` holds it now) gives a null output paced in real time (48 kHz),
// anything else the default device.
Result<std::shared_ptr<AudioOutput>> open_audio_output(const Env& env);

}  // namespace marrowby::platform
