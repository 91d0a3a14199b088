#pragma once
// A small playback engine in the manner of a game-audio engine: one manager
// on an audio output, streaming sounds that are decoded ahead on their own
// threads, and per-sound commands that the mixer applies at the start of its
// next 512-frame block.
//
// Contract highlights:
//  - Commands never block on the audio thread and are kept one per kind and
//    sound: a second command of a kind sent before the next block replaces
//    the first. Inside one CommandBatch, all commands sent to any sound take
//    effect in the same block, which keeps stems sample-aligned.
//  - Position and state are published by the mixer after each block and
//    read without locks.
//  - A block is mixed only when every sound that is audible can supply it.
//    While a stream has not caught up (after a load, a seek or a resume),
//    the block is silent and no position moves, so streams that play
//    together never drift apart. An output without a clock (a stepped null
//    output) waits for the streams instead.
//  - At the end of its recording a sound pauses itself there; a seek and a
//    resume play it again.
//  - Volume is in decibels: -60 dB and below is silence, levels are capped at
//    +24 dB and a level that is not a number is silence. The main mix is
//    clipped to [-1, 1] and never carries a value that is not finite.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "audio_engine/decoder.h"
#include "audio_engine/media_source.h"
#include "platform/audio/audio_output.h"
#include "platform/env.h"
#include "support/result.h"

namespace marrowby::audio_engine {

inline constexpr std::size_t kBlockFrames = 512;
inline constexpr float kSilenceDb = -60.0f;
inline constexpr float kMaxVolumeDb = 24.0f;

inline constexpr const char* kSoundLimitText =
    "Could not play a sound because the maximum number of sounds has been reached.";
inline constexpr const char* kSoundInitText = "An error occurred when initializing the sound.";

enum class PlaybackState { Playing, Pausing, Paused, WaitingToResume, Resuming, Stopping, Stopped };

// Whether a sound in `state` counts as playing: everything but paused,
// waiting to resume and stopped.
bool counts_as_playing(PlaybackState state);
const char* playback_state_name(PlaybackState state);

enum class Easing { Linear };

// When and how fast a change happens: after `start_delay_seconds`, over
// `duration_seconds`.
struct Tween {
  double start_delay_seconds = 0;
  double duration_seconds = 0;
  Easing easing = Easing::Linear;

  static Tween instant() { return {}; }
};

// The level a decibel value is mixed at (0 for silence).
float db_to_amplitude(float db);
// The decibel value the mixer really uses for a requested one (see above).
float sanitize_volume_db(float db);

struct StreamingSoundSettings {
  bool start_paused = false;
  double start_position_seconds = 0;
  float volume_db = 0;
};

// A probed recording, ready to be played once.
class StreamingSoundData {
 public:
  // Opens a regular file of an allowed container through `env`, which must
  // outlive the sound; see AudioDecoder::open for the error texts (a missing
  // file answers the system's text).
  static Result<StreamingSoundData> from_file(platform::Env& env, const std::string& path);
  static Result<StreamingSoundData> from_media_source(std::unique_ptr<MediaSource> source);

  StreamingSoundData(StreamingSoundData&&) noexcept = default;
  StreamingSoundData& operator=(StreamingSoundData&&) noexcept = default;

  StreamingSoundData&& with_settings(StreamingSoundSettings settings) && {
    settings_ = settings;
    return std::move(*this);
  }

  double duration_seconds() const { return decoder_->duration_seconds(); }
  std::uint32_t sample_rate() const { return decoder_->source_sample_rate(); }
  int channels() const { return decoder_->source_channels(); }
  const StreamingSoundSettings& settings() const { return settings_; }

 private:
  friend class AudioManager;
  explicit StreamingSoundData(std::unique_ptr<AudioDecoder> decoder) : decoder_(std::move(decoder)) {}
  std::unique_ptr<AudioDecoder> decoder_;
  StreamingSoundSettings settings_;
};

namespace detail {
struct SoundShared;
struct ManagerCore;
}  // namespace detail

// The caller's side of a playing sound. Copyable; dropping every copy sends
// nothing to the sound, which keeps playing. Every method returns at once.
class SoundHandle {
 public:
  SoundHandle() = default;

  PlaybackState state() const;
  double position() const;  // seconds

  void pause(Tween tween);
  void resume(Tween tween);
  void stop(Tween tween);
  void set_volume(float db, Tween tween);
  void seek_to(double seconds);  // absolute; negative and non-numbers mean 0

  bool valid() const { return shared_ != nullptr; }

 private:
  friend class AudioManager;
  SoundHandle(std::shared_ptr<detail::ManagerCore> core, std::shared_ptr<detail::SoundShared> shared)
      : core_(std::move(core)), shared_(std::move(shared)) {}
  std::shared_ptr<detail::ManagerCore> core_;
  std::shared_ptr<detail::SoundShared> shared_;
};

struct AudioManagerSettings {
  std::size_t sound_capacity = 128;
  float main_volume_db = 0;
};

class AudioManager {
 public:
  // Starts mixing into `output`. Fails with the output's error text.
  static Result<std::unique_ptr<AudioManager>> create(AudioManagerSettings settings,
                                                      std::shared_ptr<platform::AudioOutput> output);
  // On the application's output (platform::open_audio_output(env)).
  static Result<std::unique_ptr<AudioManager>> create_on_default_output(const platform::Env& env,
                                                                        AudioManagerSettings settings = {});

  // Stops the output first, then every sound and its decoding thread.
  ~AudioManager();
  AudioManager(const AudioManager&) = delete;
  AudioManager& operator=(const AudioManager&) = delete;

  // Starts the sound (decoding begins at once). Fails with kSoundLimitText
  // when the main mix holds its capacity of sounds (a sound that was told to
  // stop at once no longer counts), or kSoundInitText.
  Result<SoundHandle> play(StreamingSoundData data);

  // While a batch is alive the mixer picks up no commands, so everything sent
  // inside it lands in one block. Keep it short: it delays every command.
  class CommandBatch {
   public:
    explicit CommandBatch(std::shared_ptr<detail::ManagerCore> core);
    ~CommandBatch();
    CommandBatch(const CommandBatch&) = delete;
    CommandBatch& operator=(const CommandBatch&) = delete;

   private:
    std::shared_ptr<detail::ManagerCore> core_;
  };
  CommandBatch batch();

  // Sounds in the mix or waiting to enter it.
  std::size_t num_sounds() const;
  std::uint32_t sample_rate() const;
  const std::shared_ptr<platform::AudioOutput>& output() const { return output_; }

 private:
  AudioManager(std::shared_ptr<detail::ManagerCore> core, std::shared_ptr<platform::AudioOutput> output)
      : core_(std::move(core)), output_(std::move(output)) {}
  // Releases the sounds the mixer has removed since the last call.
  void collect_finished();
  std::shared_ptr<detail::ManagerCore> core_;
  std::shared_ptr<platform::AudioOutput> output_;
};

}  // namespace marrowby::audio_engine
