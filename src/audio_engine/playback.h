#pragma once
// The playback engine as the native player drives it, seen through
// interfaces only.
//
// The engine, its decoders and the sound device need FFmpeg and PortAudio,
// whose libraries (and the hundred they bring along) would otherwise load
// with every start of the shell. So the player (bridge.h, in the executable)
// knows the engine only through the classes below, and the engine behind
// them lives in the audio module, a shared object the shell ships beside
// itself (kAudioModuleFileName) and loads when sound is first needed
// (backend_loader.h). The same back end is also there in-process for
// programs that link the engine (engine_backend.h).
//
// The player uses the engine's own vocabulary (PlaybackState, Tween,
// StreamingSoundSettings, the limit texts) from engine.h, but calls none of
// its functions: the executable is not linked to them.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "audio_engine/engine.h"
#include "audio_engine/media_source.h"
#include "platform/audio/audio_output.h"
#include "platform/env.h"
#include "support/result.h"

namespace marrowby::audio_engine {

// One started sound. Every method returns at once; the engine applies the
// commands at its next block (engine.h). Any thread.
class PlaybackSound {
 public:
  virtual ~PlaybackSound() = default;
  virtual PlaybackState state() const = 0;
  // Whether the state counts as playing: everything but paused, waiting to
  // resume and stopped.
  virtual bool counts_as_playing() const = 0;
  virtual double position() const = 0;  // seconds
  virtual void pause(Tween tween) = 0;
  virtual void resume(Tween tween) = 0;
  virtual void stop(Tween tween) = 0;
  virtual void set_volume(float db, Tween tween) = 0;
  virtual void seek_to(double seconds) = 0;
};

// A probed recording, ready to be started once by the engine that opened it.
class PlaybackRecording {
 public:
  virtual ~PlaybackRecording() = default;
};

// An audio manager on an output, with the decoders that feed it.
class PlaybackEngine {
 public:
  virtual ~PlaybackEngine() = default;

  // A recording from a regular file opened through `env`, which must outlive
  // it; the decoder's error texts (AudioDecoder::open), or the system's text
  // for a file that cannot be opened.
  virtual Result<std::unique_ptr<PlaybackRecording>> open_file(platform::Env& env, const std::string& path) = 0;
  // A recording from a media source of the caller's (a stitched stem).
  virtual Result<std::unique_ptr<PlaybackRecording>> open_source(std::unique_ptr<MediaSource> source) = 0;
  // Starts a recording this engine opened. Errors: kSoundLimitText,
  // kSoundInitText.
  virtual Result<std::shared_ptr<PlaybackSound>> play(std::unique_ptr<PlaybackRecording> recording,
                                                      StreamingSoundSettings settings) = 0;
  // Runs `commands` so that every command it sends to any sound lands in one
  // block. Keep it short: the mixer picks up nothing meanwhile.
  virtual void in_one_block(const std::function<void()>& commands) = 0;
  // Sounds in the mix or waiting to enter it.
  virtual std::size_t num_sounds() const = 0;
};

// Opens the output that an AudioOutputOpener gives (tests, benchmarks).
using AudioOutputOpener = std::function<Result<std::shared_ptr<platform::AudioOutput>>()>;

// What the audio module provides: engines on an output. Any thread.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // A new engine with the player's settings (128 sounds, main mix at 0 dB) on
  // the output `open_output` gives, or, when it is empty, on the
  // application's output as `env` chooses it (platform::open_audio_output).
  // Error: the output's text ("Cannot find the default audio output device").
  virtual Result<std::unique_ptr<PlaybackEngine>> open_engine(const platform::Env& env,
                                                              const AudioOutputOpener& open_output) const = 0;
};

// The audio module's file, found by platform::find_shipped_module.
inline constexpr const char* kAudioModuleFileName = "marrowby-audio.so";

// What the audio module exports, under kAudioModuleEntryName. The layout of
// this record and of the classes above is the one the name's number stands
// for; a change to either takes a new number, so that a shell never calls
// into a module built against another layout. `shell_version` is the build
// version (support/build_version.h) the module was built with: a module of
// another build is refused before anything in it is called.
//
// The module is also stamped (platform::MARROWBY_MODULE_STAMP) with
// "<build version> <build identifier>" (kBuildVersion, kBuildId), which is
// read from its file before it is loaded: a module of another build never
// runs any code in the shell's process, not even its initialisation, which
// for a module of a sanitizer tree would end the process.
struct AudioModuleEntry {
  const char* shell_version;
  const AudioBackend* backend;
};
inline constexpr const char* kAudioModuleEntryName = "marrowby_audio_module_v1";

}  // namespace marrowby::audio_engine
