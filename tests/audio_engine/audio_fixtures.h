#pragma once
// Fixtures for the native player's tests: generated recordings (WAV written
// byte by byte, other formats encoded with FFmpeg's libraries), a private
// data root, and a bridge on a stepped null output.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio_engine/bridge.h"
#include "audio_engine/engine.h"
#include "platform/audio/audio_output.h"
#include "testkit/fake_env.h"

namespace audio_test {

namespace fs = std::filesystem;

// The frames of one block of the engine's output.
inline constexpr std::size_t kBlock = marrowby::audio_engine::kBlockFrames;

// Interleaved samples in [-1, 1].
struct Pcm {
  std::uint32_t rate = 48000;
  int channels = 2;
  std::vector<float> samples;
  std::size_t frames() const { return samples.size() / static_cast<std::size_t>(channels); }
};

// A sine of `hz` at `amplitude`, the same on every channel.
Pcm sine(double seconds, double hz = 440.0, double amplitude = 0.25, std::uint32_t rate = 48000, int channels = 2);
// Sample i of every channel = ((i % period) - period/2) / 32768: a ramp that
// tells each frame's index apart exactly in 16-bit.
Pcm ramp(std::size_t frames, std::size_t period = 4096, std::uint32_t rate = 48000, int channels = 2);

// A canonical 16-bit PCM WAV file's bytes (44-byte header).
std::vector<std::uint8_t> wav_pcm16(const Pcm& pcm);
// A 32-bit float WAV (WAVE_FORMAT_IEEE_FLOAT).
std::vector<std::uint8_t> wav_float32(const Pcm& pcm);
// A canonical WAV header announcing `pcm`'s rate and channels with
// `format_tag` and `bits`, whatever `data` really holds.
std::vector<std::uint8_t> wav_with_data(const Pcm& pcm, std::uint16_t format_tag, std::uint16_t bits,
                                        const std::vector<std::uint8_t>& data);
void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> file_bytes(const fs::path& path);

// Encodes with FFmpeg's libraries: `container` is a muxer name ("flac",
// "mp3", "ogg", "webm", "wav") and `codec` an encoder name.
void encode_file(const fs::path& path, const std::string& container, const std::string& codec, const Pcm& pcm);

// A temporary folder and a door whose data root lies in it: the FakeEnv's own
// XDG_DATA_HOME and HOME point into the folder (the process environment is
// left alone); its clock is manual and its files are the real ones.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const fs::path& dir() const { return dir_; }
  marrowby::testkit::FakeEnv& env() const { return *env_; }
  const std::shared_ptr<marrowby::testkit::FakeEnv>& shared_env() const { return env_; }
  fs::path data_root() const { return dir_ / "xdg" / "marrowby-desktop"; }
  fs::path log_file() const { return data_root() / "logs" / "native-audio.log"; }
  std::vector<std::string> log_lines() const;  // records without their time stamps

 private:
  fs::path dir_;
  std::shared_ptr<marrowby::testkit::FakeEnv> env_;
};

// The 16-bit value a sample becomes in a WAV, back as float.
inline float quantize16(float v) {
  long q = static_cast<long>(v * 32767.0f + (v >= 0 ? 0.5f : -0.5f));
  if (q > 32767) q = 32767;
  if (q < -32768) q = -32768;
  return static_cast<float>(q) / 32768.0f;
}

}  // namespace audio_test
