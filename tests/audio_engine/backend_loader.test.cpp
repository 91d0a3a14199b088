#include "audio_engine/backend_loader.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "audio_engine/audio_fixtures.h"
#include "support/build_version.h"

namespace ae = marrowby::audio_engine;
namespace pl = marrowby::platform;
using marrowby::Result;
using namespace audio_test;

namespace {

// Test binaries live in <build>/tests; the audio module at <build>.
fs::path build_dir() {
  const char* build = std::getenv("MARROWBY_BUILD_DIR");
  return build ? fs::path(build) : fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

fs::path beside_tests(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// The module this build ships is the engine: a recording played through it
// comes out of the output sample for sample.
TEST(AudioBackendLoader, TheBuildsModulePlaysThroughItsEngine) {
  auto backend = ae::load_audio_backend_from(build_dir() / ae::kAudioModuleFileName);
  ASSERT_TRUE(backend) << backend.error();

  TempHome home;
  auto output = std::make_shared<pl::NullAudioOutput>(pl::NullPacing::Stepped, 48000, ae::kBlockFrames);
  auto engine = (*backend)->open_engine(home.env(), [output]() -> Result<std::shared_ptr<pl::AudioOutput>> {
    return std::shared_ptr<pl::AudioOutput>(output);
  });
  ASSERT_TRUE(engine) << engine.error();
  const Pcm pcm = ramp(ae::kBlockFrames * 8);
  const auto path = home.dir() / "ramp.wav";
  write_bytes(path, wav_pcm16(pcm));
  auto recording = (*engine)->open_file(home.env(), path.string());
  ASSERT_TRUE(recording) << recording.error();
  auto sound = (*engine)->play(std::move(*recording), ae::StreamingSoundSettings{});
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_EQ((*engine)->num_sounds(), 1u);

  // A stepped output waits for the stream, so the first blocks hold the
  // recording from its first frame.
  const std::vector<float> played = output->render_frames(ae::kBlockFrames * 4);
  for (std::size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], pcm.samples[i]) << "sample " << i;
  EXPECT_TRUE((*sound)->counts_as_playing());

  // A file that is no recording fails with the decoder's text, through the
  // module as in-process.
  write_bytes(home.dir() / "noise.wav", {'n', 'o', 'p', 'e'});
  auto noise = (*engine)->open_file(home.env(), (home.dir() / "noise.wav").string());
  ASSERT_FALSE(noise);
  EXPECT_FALSE(noise.error().empty());
}

TEST(AudioBackendLoader, RefusesWhatIsNotThisBuildsAudioModule) {
  const fs::path other = beside_tests("other_build_audio_module.so");
  const fs::path unrelated = beside_tests("unrelated_module.so");
  const fs::path missing = beside_tests("missing-audio-module.so");
  struct Case {
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {other, other.string() + " belongs to version 0.0.1, not " + std::string(marrowby::kBuildVersion)},
      {unrelated, unrelated.string() + " does not define marrowby_audio_module_v1"},
      {missing, missing.string() + ": cannot open shared object file: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto backend = ae::load_audio_backend_from(c.path);
    ASSERT_FALSE(backend) << c.path;
    EXPECT_EQ(backend.error(), c.error);
  }
}

}  // namespace
