/*
 * Drives AudioManager against a NullAudioOutput to check playback states, positions, fades,
 * mixing, volume, capacity and resampling. In the stepped tests nothing renders until step asks
 * the output for whole blocks of kBlock frames at 48 kHz. Commands sent through a SoundHandle take
 * effect at the next block, and state and position are read back between steps. Mixed output is
 * compared with exact sums of the stems or with a decoder's own output. The final tests use
 * real-time pacing, where rendering runs without steps, and the environment variable that picks
 * the null output.
 */
#include "audio_engine/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio_engine/audio_fixtures.h"

namespace ae = marrowby::audio_engine;
namespace pl = marrowby::platform;
using namespace audio_test;

namespace {

class EngineTest : public ::testing::Test {
 protected:
  // Each test gets a fresh stepped output and manager, with default manager settings.
  void SetUp() override {
    output_ = std::make_shared<pl::NullAudioOutput>(pl::NullPacing::Stepped, 48000, kBlock);
    auto m = ae::AudioManager::create({}, output_);
    ASSERT_TRUE(m) << m.error();
    manager_ = std::move(*m);
  }

  std::string wav(const std::string& name, const Pcm& pcm) {
    auto p = home_.dir() / name;
    write_bytes(p, wav_pcm16(pcm));
    return p.string();
  }

  // Sounds start paused by default, so a test can queue seeks and resumes before the first block
  // renders.
  ae::SoundHandle play(const std::string& path, bool paused = true) {
    auto data = ae::StreamingSoundData::from_file(home_.env(), path);
    EXPECT_TRUE(data) << (data ? "" : data.error());
    ae::StreamingSoundSettings s;
    s.start_paused = paused;
    auto h = manager_->play(std::move(*data).with_settings(s));
    EXPECT_TRUE(h) << (h ? "" : h.error());
    return *h;
  }

  // Renders the given number of blocks and returns their interleaved stereo samples.
  std::vector<float> step(std::size_t blocks) { return output_->render_frames(blocks * kBlock); }

  TempHome home_;
  std::shared_ptr<pl::NullAudioOutput> output_;
  std::unique_ptr<ae::AudioManager> manager_;
};

// Pausing, resuming, seeking and stopping each take effect at the next block, and position
// advances only while playing.
TEST_F(EngineTest, StatesAndPositionsFollowTheBlocks) {
  auto h = play(wav("a.wav", sine(2.0)));
  EXPECT_EQ(h.state(), ae::PlaybackState::Paused);
  EXPECT_EQ(h.position(), 0.0);
  step(3);
  EXPECT_EQ(h.position(), 0.0) << "a paused sound does not move";

  h.resume(ae::Tween::instant());
  EXPECT_EQ(h.state(), ae::PlaybackState::Paused) << "commands wait for the next block";
  step(100);
  EXPECT_EQ(h.state(), ae::PlaybackState::Playing);
  // 100 blocks of kBlock frames at 48 kHz, computed the same way, so exact equality holds.
  EXPECT_DOUBLE_EQ(h.position(), 100.0 * kBlock / 48000.0);

  h.pause(ae::Tween::instant());
  EXPECT_EQ(h.state(), ae::PlaybackState::Playing);
  step(1);
  EXPECT_EQ(h.state(), ae::PlaybackState::Paused);
  EXPECT_DOUBLE_EQ(h.position(), 100.0 * kBlock / 48000.0);

  h.seek_to(1.25);
  step(1);
  EXPECT_DOUBLE_EQ(h.position(), 1.25);
  // A negative seek is clamped to the start.
  h.seek_to(-3);
  step(1);
  EXPECT_DOUBLE_EQ(h.position(), 0.0);

  // Two commands of one kind before a block: the later one wins.
  h.seek_to(0.5);
  h.seek_to(0.75);
  step(1);
  EXPECT_DOUBLE_EQ(h.position(), 0.75);

  h.stop(ae::Tween::instant());
  step(1);
  EXPECT_EQ(h.state(), ae::PlaybackState::Stopped);
  // An instant stop removes the sound from the manager within one block.
  EXPECT_EQ(manager_->num_sounds(), 0u);
}

// Judged by these expectations, Tween{0, 0.05} fades over 0.05 s at once, passing through Pausing,
// Resuming or Stopping. Tween{0.05, 0} first waits 0.05 s in WaitingToResume.
TEST_F(EngineTest, TransitionsPassThroughTheirStates) {
  auto h = play(wav("a.wav", sine(2.0)), false);
  step(1);
  EXPECT_EQ(h.state(), ae::PlaybackState::Playing);

  h.pause(ae::Tween{0, 0.05});
  step(1);
  EXPECT_EQ(h.state(), ae::PlaybackState::Pausing);
  // Pausing still counts as playing; WaitingToResume, checked below, does not.
  EXPECT_TRUE(ae::counts_as_playing(h.state()));
  step(5);  // 0.05 s = 2400 frames < 6 blocks
  EXPECT_EQ(h.state(), ae::PlaybackState::Paused);

  h.resume(ae::Tween{0.05, 0});
  step(1);
  EXPECT_EQ(h.state(), ae::PlaybackState::WaitingToResume);
  EXPECT_FALSE(ae::counts_as_playing(h.state()));
  const double waiting_at = h.position();
  step(5);
  EXPECT_EQ(h.state(), ae::PlaybackState::Playing);
  EXPECT_GT(h.position(), waiting_at);

  h.pause(ae::Tween::instant());
  step(1);
  h.resume(ae::Tween{0, 0.05});
  step(1);
  EXPECT_EQ(h.state(), ae::PlaybackState::Resuming);
  step(5);
  EXPECT_EQ(h.state(), ae::PlaybackState::Playing);

  h.stop(ae::Tween{0, 0.05});
  step(1);
  EXPECT_EQ(h.state(), ae::PlaybackState::Stopping);
  // The sound keeps its place in the count until its fade ends.
  EXPECT_EQ(manager_->num_sounds(), 1u) << "a fading sound still takes its place";
  step(5);
  EXPECT_EQ(h.state(), ae::PlaybackState::Stopped);
  EXPECT_EQ(manager_->num_sounds(), 0u);
}

// Two identical stems started together must mix to exactly twice one stem alone, at every sample.
TEST_F(EngineTest, IdenticalStemsSumSampleForSample) {
  const Pcm pcm = sine(1.0, 330.0, 0.3);
  const std::string a = wav("a.wav", pcm), b = wav("b.wav", pcm);

  auto solo = play(a);
  solo.seek_to(0.2);
  solo.resume(ae::Tween::instant());
  const std::vector<float> one = step(20);
  solo.stop(ae::Tween::instant());
  step(1);

  auto x = play(a), y = play(b);
  {
    // The batch object gathers the handle commands in its scope so that both stems seek and resume
    // in the same block; without it they could start a block apart.
    auto batch = manager_->batch();
    x.seek_to(0.2);
    y.seek_to(0.2);
    x.resume(ae::Tween::instant());
    y.resume(ae::Tween::instant());
  }
  const std::vector<float> two = step(20);
  ASSERT_EQ(one.size(), two.size());
  float peak = 0;
  for (std::size_t i = 0; i < one.size(); ++i) {
    ASSERT_EQ(two[i], 2.0f * one[i]) << "sample " << i;
    peak = std::max(peak, std::fabs(one[i]));
  }
  // The sine's amplitude is 0.3, so a peak above 0.25 shows the compared blocks actually held the
  // tone.
  EXPECT_GT(peak, 0.25f);
  EXPECT_EQ(x.position(), y.position());
  // The first block after the seek starts at 0.2 s exactly.
  EXPECT_FLOAT_EQ(one[0], quantize16(pcm.samples[2 * 9600]));
}

// Three copies of a 4 s ramp are sought together to 2.5 s while playing. The mix must be exactly 3
// times the ramp from frame 120000 on.
TEST_F(EngineTest, StemsStayAlignedAcrossSeeksWhilePlaying) {
  const Pcm pcm = ramp(48000 * 4);
  std::vector<ae::SoundHandle> stems;
  for (int i = 0; i < 3; ++i) stems.push_back(play(wav("s" + std::to_string(i) + ".wav", pcm)));
  auto all = [&](auto&& f) {
    auto batch = manager_->batch();
    for (auto& s : stems) f(s);
  };
  all([](ae::SoundHandle& s) { s.resume(ae::Tween::instant()); });
  step(7);
  all([](ae::SoundHandle& s) { s.seek_to(2.5); });
  const auto out = step(4);
  for (auto& s : stems) EXPECT_DOUBLE_EQ(s.position(), 2.5 + 4.0 * kBlock / 48000.0);
  for (std::size_t i = 0; i < 4 * kBlock; i += 101) {
    ASSERT_FLOAT_EQ(out[2 * i], 3.0f * pcm.samples[2 * (120000 + i)]) << "frame " << i;
  }
}

// Stems longer than what is decoded ahead, sought mid-way to a frame that no
// block or hand-off starts at, and ending part-way into a block: every frame
// of the mix is the sum of the same frame of each stem. A load after them,
// which takes over what their queues held, starts from its own first frame.
TEST_F(EngineTest, EveryFrameOfLongStemsStaysAligned) {
  struct Load {
    Pcm pcm;
    std::vector<ae::SoundHandle> stems;
  };
  // Builds count identical stems of one ramp with the given period, each started paused.
  auto load = [&](const std::string& name, std::size_t length, std::size_t period, int count) {
    Load l{ramp(length, period), {}};  // a period that no block or hand-off shares
    for (int i = 0; i < count; ++i) l.stems.push_back(play(wav(name + std::to_string(i) + ".wav", l.pcm)));
    return l;
  };
  auto all = [&](Load& l, auto&& f) {
    auto batch = manager_->batch();
    for (auto& s : l.stems) f(s);
  };
  // Outside the recording each frame must be silent. Inside it, both channels must equal count
  // times the ramp's left sample at that frame.
  auto expect_mix = [&](const Load& l, const std::vector<float>& out, std::size_t first_frame) {
    const auto count = static_cast<float>(l.stems.size());
    for (std::size_t i = 0; i < out.size() / 2; ++i) {
      const std::size_t frame = first_frame + i;
      const float want = frame < l.pcm.frames() ? count * l.pcm.samples[2 * frame] : 0.0f;
      ASSERT_EQ(out[2 * i], want) << "frame " << frame;
      ASSERT_EQ(out[2 * i + 1], want) << "frame " << frame;
    }
  };
  // A stem that reaches its end pauses, with its position at exactly frames / 48000.
  auto expect_ended = [&](const Load& l) {
    for (auto& s : l.stems) {
      EXPECT_EQ(s.state(), ae::PlaybackState::Paused);
      EXPECT_DOUBLE_EQ(s.position(), static_cast<double>(l.pcm.frames()) / 48000.0);
    }
  };

  // 5 s + 123 frames, period 4099, three stems.
  Load first = load("long", 48000 * 5 + 123, 4099, 3);
  all(first, [](ae::SoundHandle& s) { s.resume(ae::Tween::instant()); });
  expect_mix(first, step(300), 0);   // 3.2 s: past two refills of the queue
  const std::size_t target = 91357;  // 1.9032708 s
  all(first, [&](ae::SoundHandle& s) { s.seek_to(static_cast<double>(target) / 48000.0); });
  // The block count covers the rest of the recording after target plus two spare blocks, so the
  // stems finish and silence follows.
  expect_mix(first, step((first.pcm.frames() - target) / kBlock + 2), target);
  expect_ended(first);

  all(first, [](ae::SoundHandle& s) { s.stop(ae::Tween::instant()); });
  step(2);
  // The second load starts only after the first is stopped and two blocks rendered, so it takes
  // over what their queues held.
  Load second = load("next", 48000 * 3 + 45, 4093, 2);
  all(second, [](ae::SoundHandle& s) { s.resume(ae::Tween::instant()); });
  expect_mix(second, step(second.pcm.frames() / kBlock + 2), 0);
  expect_ended(second);
}

// A chained Ogg FLAC stream whose first part is 16-bit at the output rate and
// whose second part needs converting: the engine hands out the first part as
// it is stored and the second as float, switching at the exact frame, early
// or late in what passes from the decoding thread to the mixer at a time.
TEST_F(EngineTest, AStreamTurningFrom16BitToFloatPlaysEveryFrame) {
  // The first part lasts 0.05, 0.3 or 1.0 s, which moves the 16-bit-to-float switch to different
  // points of what reaches the mixer.
  for (const double first_seconds : {0.05, 0.3, 1.0}) {
    SCOPED_TRACE(first_seconds);
    const fs::path a = home_.dir() / "a.oga", b = home_.dir() / "b.oga", path = home_.dir() / "chained.oga";
    encode_file(a, "ogg", "flac", sine(first_seconds, 440.0, 0.25, 48000));
    encode_file(b, "ogg", "flac", sine(0.5, 660.0, 0.25, 44100));
    auto bytes = file_bytes(a);
    const auto tail = file_bytes(b);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    write_bytes(path, bytes);

    auto source = ae::FileMediaSource::open(home_.env(), path.string());
    ASSERT_TRUE(source) << source.error();
    auto reference = ae::AudioDecoder::open(std::move(*source));
    ASSERT_TRUE(reference) << reference.error();
    ASSERT_TRUE((*reference)->set_output_rate(48000));
    std::vector<float> want;
    std::vector<float> piece(2 * 1000);
    // The reference decode reads up to 1000 frames at a time and stops on an error or on zero
    // frames.
    while (auto n = (*reference)->read(piece.data(), 1000)) {
      if (*n == 0) break;
      want.insert(want.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n * 2));
    }
    // The second part is 0.5 s, 24000 frames at 48 kHz, so more than 20000 frames past the first
    // part shows it was decoded.
    ASSERT_GT(want.size() / 2, static_cast<std::size_t>(first_seconds * 48000 + 20000)) << "both parts decode";

    auto h = play(path.string());
    h.resume(ae::Tween::instant());
    const auto out = step(want.size() / 2 / kBlock + 2);
    EXPECT_EQ(h.state(), ae::PlaybackState::Paused);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The engine must reproduce the decoder's output sample for sample, then silence.
      ASSERT_EQ(out[i], i < want.size() ? want[i] : 0.0f) << "sample " << i;
    }
    h.stop(ae::Tween::instant());
    step(1);
  }
}

// Each volume must scale a 0 dB reference render by the listed gain, clamped to ±1. The table
// expects -60 dB and below, and NaN, to silence, and 6000 dB to act as +24 dB, a gain of about
// 15.85.
TEST_F(EngineTest, VolumeIsInDecibels) {
  const Pcm pcm = sine(1.0, 500.0, 0.4);
  const std::string path = wav("a.wav", pcm);
  struct Case {
    float db;
    float gain;
  };
  const std::vector<Case> cases = {
      {0.0f, 1.0f},
      {-6.0206f, 0.5f},
      {6.0206f, 2.0f},
      {-60.0f, 0.0f},
      {-80.0f, 0.0f},
      {std::nanf(""), 0.0f},
      {6000.0f, std::pow(10.0f, 24.0f / 20.0f)},
  };
  auto reference = play(path);
  reference.resume(ae::Tween::instant());
  const auto ref = step(4);
  reference.stop(ae::Tween::instant());
  step(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    auto h = play(path);
    {
      auto batch = manager_->batch();
      h.set_volume(c.db, ae::Tween::instant());
      h.resume(ae::Tween::instant());
    }
    const auto out = step(4);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The mix is clamped to [-1, 1], so at +6 and +24 dB the wanted value is clamped too.
      const float want = std::clamp(ref[i] * c.gain, -1.0f, 1.0f);
      ASSERT_NEAR(out[i], want, 1e-5) << "sample " << i;
      ASSERT_TRUE(std::isfinite(out[i]));
    }
    h.stop(ae::Tween::instant());
    step(1);
  }
}

TEST_F(EngineTest, EndOfRecordingPausesThereAndSeekRevivesIt) {
  // 0.05 s at 48 kHz is 2400 frames.
  auto h = play(wav("short.wav", sine(0.05)));  // 2400 frames: 4 blocks and a bit
  h.resume(ae::Tween::instant());
  step(8);
  EXPECT_EQ(h.state(), ae::PlaybackState::Paused);
  EXPECT_DOUBLE_EQ(h.position(), 0.05);
  const auto silent = step(2);
  EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float v) { return v == 0.0f; }));

  // Resuming at the end has nothing to play, so the sound stays paused.
  h.resume(ae::Tween::instant());
  step(1);
  EXPECT_EQ(h.state(), ae::PlaybackState::Paused) << "nothing left to play";

  {
    // Seek and resume in one batch so the sound restarts from the beginning in the next block.
    auto batch = manager_->batch();
    h.seek_to(0);
    h.resume(ae::Tween::instant());
  }
  const auto again = step(1);
  EXPECT_EQ(h.state(), ae::PlaybackState::Playing);
  EXPECT_TRUE(std::any_of(again.begin(), again.end(), [](float v) { return v != 0.0f; }));
}

TEST_F(EngineTest, TheMainMixHoldsAtMostItsCapacity) {
  const std::string path = wav("tiny.wav", sine(0.1));
  std::vector<ae::SoundHandle> handles;
  // 128 paused sounds fill the main mix, so a 129th play is refused.
  for (int i = 0; i < 128; ++i) handles.push_back(play(path));
  auto data = ae::StreamingSoundData::from_file(home_.env(), path);
  ASSERT_TRUE(data);
  auto extra = manager_->play(std::move(*data));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error(), "Could not play a sound because the maximum number of sounds has been reached.");

  // A sound told to stop at once gives its place back before the next block.
  handles[0].stop(ae::Tween::instant());
  auto again = ae::StreamingSoundData::from_file(home_.env(), path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(manager_->play(std::move(*again)));
  step(1);
  EXPECT_EQ(manager_->num_sounds(), 128u);
}

// A 22050 Hz recording must advance in output-rate time: after 40 blocks its position is 40 blocks
// at 48 kHz, and it ends near 1.0 s.
TEST_F(EngineTest, ResamplesToTheOutputRate) {
  auto h = play(wav("slow.wav", sine(1.0, 440, 0.25, 22050)));
  h.resume(ae::Tween::instant());
  step(40);
  EXPECT_DOUBLE_EQ(h.position(), 40.0 * kBlock / 48000.0);
  step(60);
  EXPECT_EQ(h.state(), ae::PlaybackState::Paused);
  EXPECT_NEAR(h.position(), 1.0, 0.01);
}

// The sound was started unpaused, and destroying its handle neither stops it nor removes it from
// the manager.
TEST_F(EngineTest, DroppingAHandleSendsNothing) {
  { auto h = play(wav("a.wav", sine(1.0)), false); }
  const auto out = step(2);
  EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; }));
  EXPECT_EQ(manager_->num_sounds(), 1u);
}

}  // namespace

namespace {

// With real-time pacing the output renders by itself, so the test polls positions and states
// instead of stepping. render_may_wait reports false for this output.
TEST(PacedNullOutput, PlaysStemsToTheirEndInRealTime) {
  TempHome home;
  auto output = std::make_shared<pl::NullAudioOutput>(pl::NullPacing::RealTime);
  EXPECT_FALSE(output->render_may_wait());
  auto manager = ae::AudioManager::create({}, output);
  ASSERT_TRUE(manager) << manager.error();
  std::vector<ae::SoundHandle> stems;
  for (int i = 0; i < 2; ++i) {
    const auto path = home.dir() / ("s" + std::to_string(i) + ".wav");
    write_bytes(path, wav_pcm16(sine(0.4, 220.0 * (i + 1))));
    auto data = ae::StreamingSoundData::from_file(home.env(), path.string());
    ASSERT_TRUE(data) << data.error();
    ae::StreamingSoundSettings settings;
    settings.start_paused = true;
    auto h = (*manager)->play(std::move(*data).with_settings(settings));
    ASSERT_TRUE(h) << h.error();
    stems.push_back(*h);
  }
  {
    auto batch = (*manager)->batch();
    for (auto& s : stems) s.resume(ae::Tween::instant());
  }
  // Polls every 5 ms for up to 30 s and returns the condition's final value.
  auto wait_for = [&](auto&& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return stems[0].position() > 0.05; }));
  {
    auto batch = (*manager)->batch();
    // Both stems are sought together mid-play, then each must pause at its 0.4 s end.
    for (auto& s : stems) s.seek_to(0.1);
  }
  ASSERT_TRUE(wait_for([&] {
    return std::all_of(stems.begin(), stems.end(),
                       [](const ae::SoundHandle& s) { return s.state() == ae::PlaybackState::Paused; });
  }));
  for (auto& s : stems) EXPECT_DOUBLE_EQ(s.position(), 0.4);
  EXPECT_GT(output->frames_rendered(), 0u);
}

// The application's output is the one the door's variables choose.
TEST(ApplicationOutput, TheDoorsVariableChoosesTheNullOutput) {
  // The variable's value "null" must make open_audio_output and create_on_default_output both use
  // a NullAudioOutput.
  marrowby::testkit::FakeEnv env(pl::Environment{{"MARROWBY_AUDIO_OUTPUT", "null"}});
  auto output = pl::open_audio_output(env);
  ASSERT_TRUE(output) << output.error();
  EXPECT_NE(dynamic_cast<pl::NullAudioOutput*>(output->get()), nullptr);
  // The output chosen this way is paced in real time, like the RealTime output above.
  EXPECT_FALSE((*output)->render_may_wait()) << "paced in real time";
  auto manager = ae::AudioManager::create_on_default_output(env);
  ASSERT_TRUE(manager) << manager.error();
  EXPECT_NE(dynamic_cast<pl::NullAudioOutput*>((*manager)->output().get()), nullptr);
}

}  // namespace
