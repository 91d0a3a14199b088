#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/audio/audio_output.h"

namespace marrowby::platform {

namespace {

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

// While PortAudio probes its host APIs, ALSA and JACK report every device
// and server they cannot find on standard error; none of that is an error of
// ours, and what matters reaches the caller as the open's result.
class QuietProbe {
 public:
  QuietProbe() {
    snd_lib_error_set_handler(&quiet_alsa);
    jack_set_error_function(&quiet_jack);
    jack_set_info_function(&quiet_jack);
  }
  ~QuietProbe() { snd_lib_error_set_handler(nullptr); }
};

// One stream on the default device. PortAudio counts its initialisations, so
// every output keeps its own and several may exist at once.
class PortAudioOutput final : public AudioOutput {
 public:
  PortAudioOutput(PaStream* stream, std::uint32_t rate) : stream_(stream), rate_(rate) {}
  ~PortAudioOutput() override {
    stop();
    if (stream_ != nullptr) Pa_CloseStream(stream_);
    Pa_Terminate();
  }

  std::uint32_t sample_rate() const override { return rate_; }
  bool render_may_wait() const override { return false; }

  Status start(AudioRenderFn render) override {
    if (started_) return fail("the audio output is already started");
    render_ = std::move(render);
    PaError err = Pa_StartStream(stream_);
    if (err != paNoError) return fail(Pa_GetErrorText(err));
    started_ = true;
    return ok();
  }

  void stop() override {
    if (!started_ || stream_ == nullptr) return;
    Pa_StopStream(stream_);  // waits for the callback to return
    started_ = false;
  }

  static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PortAudioOutput*>(user);
    auto* out = static_cast<float*>(output);
    if (self->render_) {
      self->render_(out, frames);
    } else {
      std::memset(out, 0, frames * kAudioOutputChannels * sizeof(float));
    }
    return paContinue;
  }

  PaStream* stream_;
  std::uint32_t rate_;
  AudioRenderFn render_;
  bool started_ = false;
};

}  // namespace

Result<std::shared_ptr<AudioOutput>> open_default_audio_output() {
  // Keeps the JACK client library from trying to launch a server while
  // PortAudio probes its host APIs.
  // setenv has no thread-safe form; only the first call adds the variable.
  ::setenv("JACK_NO_START_SERVER", "1", 0);  // NOLINT(concurrency-mt-unsafe)
  QuietProbe quiet;
  PaError err = Pa_Initialize();
  if (err != paNoError) return fail(Pa_GetErrorText(err));
  PaDeviceIndex device = Pa_GetDefaultOutputDevice();
  const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
  if (info == nullptr || info->maxOutputChannels < kAudioOutputChannels) {
    Pa_Terminate();
    return fail(kNoDefaultOutputDeviceText);
  }
  // From here on the output object owns the initialisation.
  PaStreamParameters params{};
  params.device = device;
  params.channelCount = kAudioOutputChannels;
  params.sampleFormat = paFloat32;
  params.suggestedLatency = info->defaultHighOutputLatency;
  const double rate = info->defaultSampleRate > 0 ? info->defaultSampleRate : 48000.0;

  auto output = std::make_unique<PortAudioOutput>(nullptr, static_cast<std::uint32_t>(rate));
  PaStream* stream = nullptr;
  err = Pa_OpenStream(&stream, nullptr, &params, rate, paFramesPerBufferUnspecified, paClipOff,
                      &PortAudioOutput::callback, output.get());
  if (err != paNoError) {
    return fail(Pa_GetErrorText(err));  // the output's destructor ends our initialisation
  }
  output->stream_ = stream;
  return std::shared_ptr<AudioOutput>(std::move(output));
}

Result<std::shared_ptr<AudioOutput>> open_audio_output(const Env& env) {
  if (env.var(kAudioOutputVariable) == "null") {
    return std::shared_ptr<AudioOutput>(std::make_shared<NullAudioOutput>(NullPacing::RealTime));
  }
  return open_default_audio_output();
}

}  // namespace marrowby::platform
