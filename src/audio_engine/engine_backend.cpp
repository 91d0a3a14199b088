/*
 * Adapts the streaming engine to the playback interfaces: engine_backend() hands out one static
 * EngineBackend, whose open_engine opens an output, builds an AudioManager on it and wraps it in
 * EnginePlayback. Recordings are probed into EngineRecording, which holds a StreamingSoundData;
 * play unwraps one, hands its data to the manager and wraps the resulting SoundHandle in an
 * EngineSound. Every error text from the output, the decoder or the manager is passed up
 * unchanged.
 */
#include "audio_engine/engine_backend.h"

#include <utility>

namespace marrowby::audio_engine {

namespace {

// Each call is forwarded to the handle; dropping the last EngineSound sends nothing, so the sound
// keeps playing.
class EngineSound final : public PlaybackSound {
 public:
  explicit EngineSound(SoundHandle handle) : handle_(std::move(handle)) {}

  PlaybackState state() const override { return handle_.state(); }
  bool counts_as_playing() const override { return audio_engine::counts_as_playing(handle_.state()); }
  double position() const override { return handle_.position(); }
  void pause(Tween tween) override { handle_.pause(tween); }
  void resume(Tween tween) override { handle_.resume(tween); }
  void stop(Tween tween) override { handle_.stop(tween); }
  void set_volume(float db, Tween tween) override { handle_.set_volume(db, tween); }
  void seek_to(double seconds) override { handle_.seek_to(seconds); }

 private:
  SoundHandle handle_;
};

class EngineRecording final : public PlaybackRecording {
 public:
  explicit EngineRecording(StreamingSoundData data) : data(std::move(data)) {}
  StreamingSoundData data;
};

// A probe failure keeps its text; a success moves the probed data into a new EngineRecording.
Result<std::unique_ptr<PlaybackRecording>> recording_of(Result<StreamingSoundData> data) {
  if (!data) return fail(data.error());
  return std::unique_ptr<PlaybackRecording>(std::make_unique<EngineRecording>(std::move(*data)));
}

class EnginePlayback final : public PlaybackEngine {
 public:
  explicit EnginePlayback(std::unique_ptr<AudioManager> manager) : manager_(std::move(manager)) {}

  Result<std::unique_ptr<PlaybackRecording>> open_file(platform::Env& env, const std::string& path) override {
    return recording_of(StreamingSoundData::from_file(env, path));
  }

  Result<std::unique_ptr<PlaybackRecording>> open_source(std::unique_ptr<MediaSource> source) override {
    return recording_of(StreamingSoundData::from_media_source(std::move(source)));
  }

  Result<std::shared_ptr<PlaybackSound>> play(std::unique_ptr<PlaybackRecording> recording,
                                              StreamingSoundSettings settings) override {
    // Only recordings this engine opened carry StreamingSoundData; any other kind fails with
    // kSoundInitText before the manager is touched.
    auto* own = dynamic_cast<EngineRecording*>(recording.get());
    if (own == nullptr) return fail(kSoundInitText);
    // The data is moved out of the recording, and the settings given here replace any the data
    // carried.
    auto handle = manager_->play(std::move(own->data).with_settings(settings));
    if (!handle) return fail(handle.error());
    return std::shared_ptr<PlaybackSound>(std::make_shared<EngineSound>(std::move(*handle)));
  }

  void in_one_block(const std::function<void()>& commands) override {
    // The batch lives until this function returns, so every command sent inside lands in one
    // block; a long callback delays all commands.
    auto batch = manager_->batch();
    commands();
  }

  std::size_t num_sounds() const override { return manager_->num_sounds(); }

 private:
  std::unique_ptr<AudioManager> manager_;
};

class EngineBackend final : public AudioBackend {
 public:
  Result<std::unique_ptr<PlaybackEngine>> open_engine(const platform::Env& env,
                                                      const AudioOutputOpener& open_output) const override {
    // An empty opener falls back to the application's default output.
    auto output = open_output ? open_output() : platform::open_audio_output(env);
    if (!output) return fail(output.error());
    // Default settings: room for 128 sounds, main volume at 0 dB.
    auto manager = AudioManager::create(AudioManagerSettings{}, std::move(*output));
    if (!manager) return fail(manager.error());
    return std::unique_ptr<PlaybackEngine>(std::make_unique<EnginePlayback>(std::move(*manager)));
  }
};

}  // namespace

const AudioBackend& engine_backend() {
  // Built once, on the first call, and kept until the program exits.
  static const EngineBackend backend;
  return backend;
}

}  // namespace marrowby::audio_engine
