/*
 * Drives the audio commands end to end. Each BridgeTest builds a stepped null output, an engine
 * bridge over it, a state map holding the bridge state, a headless app handle and a command table.
 * It then calls commands by name and checks three things: the JSON status, the mixed samples
 * pulled by step, and the lines in the native audio log under the TempHome folder. Because the
 * output is stepped, audio advances only when step renders blocks, so sample positions and
 * currentTimeSeconds are exact. Further tests cover decibel conversion, log text, argument checks
 * before the engine lock, the log's size bound and link refusals, and which descriptors child
 * processes inherit.
 */
#include "audio_engine/bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <thread>

#include "audio_engine/audio_fixtures.h"
#include "audio_engine/commands.h"
#include "audio_engine/engine_backend.h"
#include "audio_engine/native_audio_log.h"
#include "framework/headless_host.h"
#include "testkit/files.h"

// posix_spawn takes this to pass the test process's environment on to the child.
extern char** environ;

namespace ae = marrowby::audio_engine;
namespace fw = marrowby::framework;
namespace pl = marrowby::platform;
using marrowby::OrderedJson;
using marrowby::Result;
using namespace audio_test;

namespace {

// The status a bridge reports before any load. Tests compare whole dumps against it, so key order
// and number formatting matter.
const char* kIdleJson =
    R"({"ready":false,"playing":false,"phase":"idle","currentTimeSeconds":0.0,"requestedTrackIds":[],)"
    R"("loadingTrackIds":[],"loadedTrackIds":[],"usingMp3Fallback":false,"message":"idle","errorMessage":null})";

// Builds one track's summary with the same formatter the engine logs with, so expected log lines
// match its quoting exactly.
std::string quoted_summary(const std::string& id, const std::vector<std::string>& paths) {
  return ae::track_summary({id, paths});
}

// Fixture for most tests here; SetUp builds the bridge with a working output.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }

  // Calling start again replaces the output, bridge, state map, app and command table. home_ is
  // not replaced, so the FakeEnv, its clock and the log file carry over. With with_output false,
  // the opener fails with the no-default-device text.
  void start(bool with_output) {
    output_ = std::make_shared<pl::NullAudioOutput>(pl::NullPacing::Stepped, 48000, kBlock);
    auto out = output_;
    ae::AudioOutputOpener open_output = [out, with_output]() -> Result<std::shared_ptr<pl::AudioOutput>> {
      if (!with_output) return marrowby::fail(pl::kNoDefaultOutputDeviceText);
      return std::shared_ptr<pl::AudioOutput>(out);
    };
    auto engine = ae::new_audio_engine_bridge(
        home_.shared_env(), ae::playback_on(ae::engine_backend(), home_.shared_env(), std::move(open_output)));
    bridge_ = ae::new_audio_engine_bridge_state(std::move(engine));
    states_ = std::make_shared<fw::StateMap>();
    states_->manage<ae::AudioEngineBridgeState>(bridge_);
    // The host gets the same FakeEnv, so the app sees the test's data root, files and manual
    // clock.
    app_ = std::make_unique<fw::AppHandle>(std::make_shared<fw::HeadlessHost>(home_.shared_env()), states_);
    // The table is reset before registering, so a second start does not register commands on top
    // of the first set.
    table_ = fw::CommandTable{};
    ae::register_audio_commands(table_);
  }

  // Runs the registered command with its arguments wrapped as the framework passes them; the
  // result, error text included, is the command's own.
  Result<OrderedJson> invoke(const std::string& name, OrderedJson args = OrderedJson::object()) {
    const fw::CommandFn* fn = table_.find(name);
    EXPECT_NE(fn, nullptr) << name;
    return (*fn)(fw::Args(name, std::move(args)), *app_);
  }

  OrderedJson status() { return invoke("audio_get_status").value(); }

  // Builds the tracks argument as a list of [id, [paths...]] pairs, the shape audio_load_tracks
  // parses.
  static OrderedJson tracks(std::vector<std::pair<std::string, std::vector<std::string>>> list) {
    OrderedJson arr = OrderedJson::array();
    for (auto& [id, paths] : list) arr.push_back(OrderedJson::array({id, paths}));
    return OrderedJson{{"tracks", arr}};
  }

  std::string wav(const std::string& name, const Pcm& pcm) {
    auto p = home_.dir() / name;
    write_bytes(p, wav_pcm16(pcm));
    return p.string();
  }

  // Renders whole blocks as interleaved stereo floats, so step(1) returns 2*kBlock values. When
  // play starts at frame 0, value i lines up with pcm.samples[i].
  std::vector<float> step(std::size_t blocks) { return output_->render_frames(blocks * kBlock); }

  // An exact zero check: any leftover signal counts as sound.
  static bool silent(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
  }

  // The log the engine and its commands write to.
  const ae::NativeAudioLog& log() const { return bridge_->log; }

  // Declared first, so it is destroyed last: the folder is removed only after the bridge and app
  // that write into it are gone.
  TempHome home_;
  std::shared_ptr<pl::NullAudioOutput> output_;
  std::shared_ptr<ae::AudioEngineBridgeState> bridge_;
  std::shared_ptr<fw::StateMap> states_;
  std::unique_ptr<fw::AppHandle> app_;
  fw::CommandTable table_;
};

TEST_F(BridgeTest, FreshBridgeIsIdle) {
  EXPECT_EQ(status().dump(), kIdleJson);
  EXPECT_FALSE(home_.log_lines().size()) << "a working output logs nothing at start";
}

TEST_F(BridgeTest, WithoutAnOutputEveryLoadFails) {
  // Rebuilds everything with an opener that fails, so the engine starts without an audio manager.
  start(false);
  EXPECT_EQ(status().dump(), kIdleJson);
  const auto path = wav("a.wav", sine(0.5));
  auto r = invoke("audio_load_tracks", tracks({{"drums", {path}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Audio manager not initialized");
  auto s = status();
  EXPECT_EQ(s["phase"], "error");
  EXPECT_EQ(s["message"], "error: Audio manager not initialized");
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(s["requestedTrackIds"], OrderedJson::array()) << "the id lists keep their content";
  EXPECT_EQ(s["loadingTrackIds"], OrderedJson::array());
  auto play = invoke("audio_play");
  ASSERT_FALSE(play);
  EXPECT_EQ(play.error(), "No native audio tracks are loaded");
  // Only two records: the output failure when the manager was created, and the bridge's record of
  // the request. The engine writes no load_tracks_start.
  EXPECT_EQ(home_.log_lines(),
            (std::vector<std::string>{
                "[audio_engine] manager_init_failed error=Cannot find the default audio output device",
                "[audio_bridge] audio_load_tracks tracks=" + ae::debug_list({quoted_summary("drums", {path})}),
            }));
}

TEST_F(BridgeTest, LoadPlaySeekPause) {
  const Pcm pcm = sine(1.0, 440, 0.2);
  const auto drums = wav("drums.wav", pcm);
  // Bass is two half-length files stitched end to end. Its first half matches the first half of
  // the drums tone, sample for sample.
  Pcm half = pcm;
  half.samples.resize(pcm.samples.size() / 2);
  const auto b1 = wav("bass-1.wav", half);
  const auto b2 = wav("bass-2.wav", half);

  ASSERT_EQ(invoke("audio_load_tracks", tracks({{"drums", {drums}}, {"bass", {b1, b2}}})).value(), nullptr);
  auto s = status();
  EXPECT_EQ(s["phase"], "ready");
  EXPECT_EQ(s["message"], "ready with 2 track(s)");
  EXPECT_EQ(s["ready"], true);
  EXPECT_EQ(s["playing"], false);
  EXPECT_EQ(s["currentTimeSeconds"], 0.0);
  // loadedTrackIds comes back sorted, while requestedTrackIds keeps the order of the request.
  EXPECT_EQ(s["loadedTrackIds"], (OrderedJson{"bass", "drums"}));
  EXPECT_EQ(s["requestedTrackIds"], (OrderedJson{"drums", "bass"}));
  EXPECT_TRUE(silent(step(3))) << "loaded tracks stay silent until play";

  ASSERT_EQ(invoke("audio_play").value(), nullptr);
  const auto out = step(10);
  s = status();
  EXPECT_EQ(s["phase"], "playing");
  EXPECT_EQ(s["message"], "playing 2 track(s)");
  // On a stepped output, 10 blocks of kBlock frames at 48000 Hz is exactly the elapsed play time.
  EXPECT_DOUBLE_EQ(s["currentTimeSeconds"].get<double>(), 10.0 * kBlock / 48000.0);
  // The stitched bass and the drums are the same tone: together, twice it.
  for (std::size_t i = 0; i < out.size(); i += 37) ASSERT_FLOAT_EQ(out[i], 2.0f * quantize16(pcm.samples[i]));

  ASSERT_EQ(invoke("audio_seek", {{"positionSeconds", 0.75}}).value(), nullptr);
  step(1);
  // The seek lands exactly on 0.75 s, and the one block rendered after it adds kBlock/48000 s.
  EXPECT_DOUBLE_EQ(status()["currentTimeSeconds"].get<double>(), 0.75 + static_cast<double>(kBlock) / 48000.0);

  ASSERT_EQ(invoke("audio_pause").value(), nullptr);
  // One block is rendered after the pause before anything is checked; only the blocks after it
  // must be silent.
  step(1);
  s = status();
  EXPECT_EQ(s["phase"], "ready");
  EXPECT_EQ(s["playing"], false);
  EXPECT_TRUE(silent(step(2)));

  // Each command and each per-path check is logged in call order; status polls write nothing.
  const std::vector<std::string> want = {
      "[audio_bridge] audio_load_tracks tracks=" +
          ae::debug_list({quoted_summary("drums", {drums}), quoted_summary("bass", {b1, b2})}),
      "[audio_engine] load_tracks_start requested_tracks=" +
          ae::debug_list({quoted_summary("drums", {drums}), quoted_summary("bass", {b1, b2})}),
      "[audio_engine] load_tracks_path track_id=drums path=" + drums + " exists=true",
      "[audio_engine] load_tracks_path track_id=bass path=" + b1 + " exists=true",
      "[audio_engine] load_tracks_path track_id=bass path=" + b2 + " exists=true",
      "[audio_engine] load_tracks_ready loaded_track_ids=[\"bass\", \"drums\"]",
      "[audio_engine] play loaded_track_ids=[\"bass\", \"drums\"]",
      "[audio_engine] seek position_seconds=0.75",
      "[audio_engine] pause",
  };
  EXPECT_EQ(home_.log_lines(), want);
}

TEST_F(BridgeTest, FailedTracksAreReportedTogetherWhileOthersStayLoaded) {
  const auto ok = wav("ok.wav", sine(1.0));
  const auto missing = (home_.dir() / "missing.wav").string();
  auto r = invoke("audio_load_tracks", tracks({{"drums", {ok}}, {"bass", {missing}}}));
  ASSERT_FALSE(r);
  // The error uses the system's wording with its error number appended in parentheses.
  EXPECT_EQ(r.error(), "failed to load track bass: No such file or directory (os error 2)");
  auto s = status();
  EXPECT_EQ(s["phase"], "error");
  EXPECT_EQ(s["ready"], false);
  // drums stays loaded even though the call as a whole fails.
  EXPECT_EQ(s["loadedTrackIds"], (OrderedJson{"drums"}));
  EXPECT_EQ(s["errorMessage"], r.error());
  auto lines = home_.log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[audio_engine] load_tracks_path track_id=bass path=" + missing + " exists=false"),
            lines.end());
  EXPECT_EQ(lines.back(), "[audio_engine] load_tracks_failed error=" + r.error());

  // Play succeeds on the tracks that did load.
  ASSERT_EQ(invoke("audio_play").value(), nullptr);
  EXPECT_FALSE(silent(step(2)));
  s = status();
  EXPECT_EQ(s["phase"], "playing");
  EXPECT_EQ(s["errorMessage"], nullptr) << "a play with tracks loaded clears the error";

  // A folder, a named pipe, a two-piece track whose second piece is missing, and a text file each
  // fail differently. The errors are joined with commas in request order.
  const auto folder = home_.dir() / "folder.wav";
  fs::create_directory(folder);
  const auto fifo = home_.dir() / "pipe.wav";
  // Opening a pipe for reading blocks while it has no writer, so it has to be refused as not a
  // regular file rather than opened.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto text = home_.dir() / "notes.wav";
  std::ofstream(text) << "not audio at all, just words\n";
  r = invoke("audio_load_tracks",
             tracks({{"a", {folder.string()}}, {"b", {fifo.string()}}, {"c", {ok, missing}}, {"d", {text.string()}}}));
  ASSERT_FALSE(r);
  // The text file's error comes from calling the decoder directly, so the expectation follows the
  // decoder's own wording.
  EXPECT_EQ(r.error(),
            "failed to load track a: Not a regular file, failed to load track b: Not a regular file, "
            "failed to stitch track c: No such file or directory (os error 2) in " +
                missing +
                ", failed to load track d: " + ae::StreamingSoundData::from_file(home_.env(), text.string()).error());
  EXPECT_TRUE(silent(step(2))) << "a new load silences the previous set, also when it fails";
  EXPECT_EQ(status()["loadedTrackIds"], OrderedJson::array());
}

TEST_F(BridgeTest, EmptyRequestsAndEmptyTracks) {
  const auto a = wav("a.wav", sine(1.0));
  ASSERT_EQ(invoke("audio_load_tracks", tracks({{"a", {a}}})).value(), nullptr);
  ASSERT_EQ(invoke("audio_play").value(), nullptr);
  step(2);

  // An empty list is a valid load: it drops the old tracks and returns the status to idle.
  ASSERT_EQ(invoke("audio_load_tracks", tracks({})).value(), nullptr);
  EXPECT_TRUE(silent(step(2)));
  auto s = status();
  EXPECT_EQ(s["phase"], "idle");
  EXPECT_EQ(s["requestedTrackIds"], OrderedJson::array());
  auto lines = home_.log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[audio_engine] load_tracks_start requested_tracks=[]");
  EXPECT_EQ(lines.back(), "[audio_engine] load_tracks_ready loaded_track_ids=[]");

  // A track with no paths is skipped rather than failed, but its id still counts as requested.
  ASSERT_EQ(invoke("audio_load_tracks", tracks({{"vox", {}}})).value(), nullptr);
  s = status();
  EXPECT_EQ(s["phase"], "idle");
  EXPECT_EQ(s["requestedTrackIds"], (OrderedJson{"vox"}));
  lines = home_.log_lines();
  EXPECT_EQ(lines[lines.size() - 2], "[audio_engine] load_tracks_skip_empty track_id=vox");
}

TEST_F(BridgeTest, LoadedIdsAreSortedByBytesAndRepeatedIdsLeaveOneSound) {
  const auto a = wav("a.wav", sine(1.0));
  ASSERT_EQ(invoke("audio_load_tracks", tracks({{"drums", {a}}, {"bass", {a}}, {"Bass", {a}}})).value(), nullptr);
  // Byte order puts 'B' (0x42) before 'b' (0x62), so case decides the order before the rest of the
  // id.
  EXPECT_EQ(status()["loadedTrackIds"], (OrderedJson{"Bass", "bass", "drums"}));

  // Two tracks with the same id: the second replaces the first, and only one sound stays in the
  // mixer.
  ASSERT_EQ(invoke("audio_load_tracks", tracks({{"x", {a}}, {"x", {a}}})).value(), nullptr);
  step(1);
  EXPECT_EQ(status()["loadedTrackIds"], (OrderedJson{"x"}));
  auto engine = bridge_->engine.lock();
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->manager->num_sounds(), 1u) << "the replaced sound is stopped, not left in the mix";
}

TEST_F(BridgeTest, PlayWithNothingLoaded) {
  auto r = invoke("audio_play");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No native audio tracks are loaded");
  EXPECT_EQ(status()["phase"], "error");
  EXPECT_EQ(status()["message"], "error: No native audio tracks are loaded");
  EXPECT_TRUE(home_.log_lines().empty());

  EXPECT_EQ(invoke("audio_pause").value(), nullptr);
  // A negative position is logged as 0, so the seek is clamped to the start.
  EXPECT_EQ(invoke("audio_seek", {{"positionSeconds", -5}}).value(), nullptr);
  EXPECT_EQ(home_.log_lines(),
            (std::vector<std::string>{"[audio_engine] pause", "[audio_engine] seek position_seconds=0"}));
  EXPECT_EQ(status()["phase"], "error") << "pause and seek leave the error alone";
}

TEST_F(BridgeTest, TrackVolume) {
  const Pcm pcm = sine(1.0, 300, 0.4);
  const auto a = wav("a.wav", pcm), b = wav("b.wav", pcm);
  ASSERT_EQ(invoke("audio_load_tracks", tracks({{"a", {a}}, {"b", {b}}})).value(), nullptr);
  ASSERT_EQ(invoke("audio_set_track_volume", {{"trackId", "b"}, {"volume", 0}}).value(), nullptr);
  ASSERT_EQ(invoke("audio_set_track_volume", {{"trackId", "a"}, {"volume", 0.5}}).value(), nullptr);
  // Setting the volume of an unknown track succeeds and changes nothing.
  ASSERT_EQ(invoke("audio_set_track_volume", {{"trackId", "nobody"}, {"volume", 3}}).value(), nullptr);
  ASSERT_EQ(invoke("audio_play").value(), nullptr);
  auto out = step(4);
  for (std::size_t i = 0; i < out.size(); i += 13) {
    // b is muted and a is at 0.5, so the mix is half of one quantized track; the tolerance allows
    // for rounding in the gain.
    ASSERT_NEAR(out[i], 0.5f * quantize16(pcm.samples[i]), 1e-5) << i;
  }
  // Far beyond any sane level: capped, never infinite.
  ASSERT_EQ(invoke("audio_set_track_volume", {{"trackId", "a"}, {"volume", 1e300}}).value(), nullptr);
  out = step(4);
  for (float v : out) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
  // The capped gain still drives the 0.4 sine to exactly full scale at some sample, clipped there.
  EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](float v) { return std::fabs(v) == 1.0f; }));
}

TEST(AudioVolumeRule, LinearVolumeToDecibels) {
  struct Case {
    double volume;
    float db;
  };
  // Non-positive volumes have no logarithm and map to -60 dB, yet 0.0001 follows the formula to
  // -80 dB. 1 + 1e-17 rounds to exactly 1.0 in double, so it gives 0.
  const std::vector<Case> cases = {
      {0, -60.0f},
      {-1, -60.0f},
      {1, 0.0f},
      {1 + 1e-17, 0.0f},
      {0.5, static_cast<float>(20 * std::log10(0.5))},
      {2, static_cast<float>(20 * std::log10(2.0))},
      {0.0001, -80.0f},
      {1.0000000000000002, static_cast<float>(20 * std::log10(1.0000000000000002))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    EXPECT_EQ(ae::volume_to_db(c.volume), c.db);
  }
  // The next double above 1 still gives a nonzero float, so results near unity are not forced to
  // 0.
  EXPECT_NE(ae::volume_to_db(1.0000000000000002), 0.0f);
  EXPECT_NEAR(ae::volume_to_db(0.5), -6.0206f, 1e-4);
}

TEST(AudioLogText, ListsAndNumbers) {
  EXPECT_EQ(ae::debug_list({}), "[]");
  // Quotes and backslashes are escaped, a newline becomes backslash-n, and other control bytes are
  // written as their code in braces.
  EXPECT_EQ(ae::debug_list({"a", "b\"c", "d\\e", "f\ng", "\x01"}), R"(["a", "b\"c", "d\\e", "f\ng", "\u{1}"])");
  // A summary is the id, the path count and the quoted path list, joined by colons.
  EXPECT_EQ(ae::track_summary({"bass", {"C:\\a.wav", "b.wav"}}), R"(bass:2:["C:\\a.wav", "b.wav"])");
  EXPECT_EQ(ae::debug_list({ae::track_summary({"d", {"/t/d.wav"}})}), R"(["d:1:[\"/t/d.wav\"]"])");
  EXPECT_EQ(ae::format_seconds(0), "0");
  EXPECT_EQ(ae::format_seconds(12), "12");
  EXPECT_EQ(ae::format_seconds(12.5), "12.5");
  EXPECT_EQ(ae::format_seconds(0.1), "0.1");
  // Seconds are printed without exponent notation, even for 1e21 and 1e-7.
  EXPECT_EQ(ae::format_seconds(1e21), "1000000000000000000000");
  EXPECT_EQ(ae::format_seconds(1e-7), "0.0000001");
}

TEST_F(BridgeTest, ArgumentsAreCheckedBeforeTheEngineIsTaken) {
  // With the engine lock poisoned, any command that reached it would answer
  // the poisoned-lock text; argument errors come first.
  EXPECT_THROW(ae::run_engine_command(
                   *bridge_, [](ae::NativeAudioEngine&) -> marrowby::Status { throw std::runtime_error("boom"); }),
               std::runtime_error);
  struct Case {
    const char* command;
    OrderedJson args;
    std::string error;
  };
  // Each case has a missing key or a wrong JSON type. The error names the argument and the
  // command, then gives the parser's reason.
  const std::vector<Case> cases = {
      {"audio_seek", OrderedJson::object(),
       "invalid args `positionSeconds` for command `audio_seek`: command audio_seek missing required key "
       "positionSeconds"},
      {"audio_seek",
       {{"positionSeconds", "x"}},
       "invalid args `positionSeconds` for command `audio_seek`: invalid type: string \"x\", expected f64"},
      {"audio_set_track_volume",
       {{"volume", 1}},
       "invalid args `trackId` for command `audio_set_track_volume`: command audio_set_track_volume missing "
       "required key trackId"},
      {"audio_set_track_volume",
       {{"trackId", "a"}},
       "invalid args `volume` for command `audio_set_track_volume`: command audio_set_track_volume missing "
       "required key volume"},
      {"audio_load_tracks", OrderedJson::object(),
       "invalid args `tracks` for command `audio_load_tracks`: command audio_load_tracks missing required key "
       "tracks"},
      {"audio_load_tracks",
       {{"tracks", "x"}},
       "invalid args `tracks` for command `audio_load_tracks`: invalid type: string \"x\", expected a sequence"},
      {"audio_load_tracks",
       {{"tracks", OrderedJson::array({OrderedJson::array({"a"})})}},
       "invalid args `tracks` for command `audio_load_tracks`: invalid length 1, expected a tuple of size 2"},
      {"audio_load_tracks",
       {{"tracks", OrderedJson::array({OrderedJson::array({1, OrderedJson::array()})})}},
       "invalid args `tracks` for command `audio_load_tracks`: invalid type: integer `1`, expected a string"},
      {"audio_load_tracks",
       {{"tracks", OrderedJson::array({OrderedJson::array({"a", OrderedJson::array({true})})})}},
       "invalid args `tracks` for command `audio_load_tracks`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
    auto r = invoke(c.command, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Play and pause take no arguments, so they reach the engine and meet the poisoned lock.
  for (const char* cmd : {"audio_play", "audio_pause"}) {
    auto r = invoke(cmd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  }
  EXPECT_EQ(status().dump(), kIdleJson) << "a poll answers the cached status";
  EXPECT_TRUE(home_.log_lines().empty());
}

TEST_F(BridgeTest, PollsNeverWaitForTheEngine) {
  const auto a = wav("a.wav", sine(1.0));
  ASSERT_EQ(invoke("audio_load_tracks", tracks({{"a", {a}}})).value(), nullptr);
  ASSERT_EQ(invoke("audio_load_tracks", tracks({})).value(), nullptr);  // back to no tracks, no error

  // Holding the engine guard keeps the loader thread waiting at the engine while this thread polls
  // the status.
  std::optional<ae::PoisonableLock<ae::NativeAudioEngine>::Guard> held = bridge_->engine.lock();
  ASSERT_TRUE(held);
  // The loader caches a loading status before it waits for the engine, and that is what the poll
  // loop below watches for.
  std::thread loader([&] { (void)invoke("audio_load_tracks", tracks({{"a", {a}}, {"b", {a}}})); });
  OrderedJson seen;
  // Waits up to 30 s for the cached loading status. Each status() call returns while the engine is
  // held, which shows that polls do not take it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    seen = status();  // answers at once although the engine is held
    if (seen["phase"] == "loading") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(seen["phase"], "loading");
  EXPECT_EQ(seen["message"], "loading 0 of 2 track(s)");
  EXPECT_EQ(seen["loadingTrackIds"], (OrderedJson{"a", "b"}));
  EXPECT_EQ(seen["requestedTrackIds"], (OrderedJson{"a", "b"}));
  EXPECT_EQ(seen["loadedTrackIds"], OrderedJson::array());

  held.reset();
  // Between the caching and the load itself, an empty engine does not
  // replace "loading".
  loader.join();
  EXPECT_EQ(status()["message"], "ready with 2 track(s)");
}

TEST_F(BridgeTest, LoadingStatusYieldsToOldTracksStillLoaded) {
  const auto a = wav("a.wav", sine(1.0));
  ASSERT_EQ(invoke("audio_load_tracks", tracks({{"a", {a}}})).value(), nullptr);
  // A hand-made loading status for an id never requested, stored straight into the cache.
  ae::NativeAudioStatus loading;
  loading.phase = "loading";
  loading.message = "loading 0 of 1 track(s)";
  loading.requested_track_ids = loading.loading_track_ids = {"z"};
  ae::store_cached_audio_status(*bridge_, loading);
  auto s = status();
  EXPECT_EQ(s["message"], "ready with 1 track(s)") << "the live status wins while old tracks are loaded";

  // Once no tracks are loaded, the cached loading status is what a poll reports.
  ASSERT_EQ(invoke("audio_load_tracks", tracks({})).value(), nullptr);
  ae::store_cached_audio_status(*bridge_, loading);
  EXPECT_EQ(status()["message"], "loading 0 of 1 track(s)");
}

TEST_F(BridgeTest, PoisonedStatusCacheReadsAsAnEmptyEngine) {
  const auto a = wav("a.wav", sine(1.0));
  ASSERT_EQ(invoke("audio_load_tracks", tracks({{"a", {a}}})).value(), nullptr);
  // Throwing while the cache guard is held poisons the cache lock.
  try {
    auto cache = bridge_->status_cache.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(status()["message"], "ready with 1 track(s)") << "the live status is still answered";
  // With the engine held and the cache poisoned, a poll has neither source and answers as an idle,
  // empty engine.
  auto held = bridge_->engine.lock();
  EXPECT_EQ(status().dump(), kIdleJson);
}

TEST_F(BridgeTest, NativeAudioLogRecords) {
  ae::log_native_audio(log(), "[audio_engine] pause");
  ae::log_native_audio(log(), "[audio_engine] load_tracks_path track_id=é path=/tmp/Müsik/a.wav exists=false");
  // A newline inside a record is written escaped, so the record stays one line and cannot begin a
  // second stamped record.
  ae::log_native_audio(log(), "[audio_engine] forged\n[2025-01-01 00:00:00.000] [audio_engine] play");
  std::ifstream in(home_.log_file(), std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One record: a 26-byte stamp, text without a newline, then the newline.
  const std::regex record(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] [^\n]*\n)");
  std::vector<std::string> records;
  for (auto it = std::sregex_iterator(all.begin(), all.end(), record); it != std::sregex_iterator(); ++it) {
    records.push_back(it->str().substr(26));
  }
  EXPECT_EQ(records, (std::vector<std::string>{
                         "[audio_engine] pause\n",
                         "[audio_engine] load_tracks_path track_id=é path=/tmp/Müsik/a.wav exists=false\n",
                         "[audio_engine] forged\\n[2025-01-01 00:00:00.000] [audio_engine] play\n",
                     }));
  std::size_t total = 0;
  for (const auto& r : records) total += r.size() + 26;
  // The matched records add up to the file size, so no bytes lie outside a record.
  EXPECT_EQ(total, all.size()) << "nothing but whole records";
}

TEST_F(BridgeTest, RecordsAreStampedByTheDoorsClock) {
  // The door's clock starts at a whole second.
  ae::log_native_audio(log(), "[audio_engine] pause");
  // Advancing 1042 ms moves the second stamp from 00.000 to 01.042.
  home_.env().advance(std::chrono::milliseconds(1042));
  ae::log_native_audio(log(), "[audio_engine] play loaded_track_ids=[]");
  std::vector<std::string> seconds;
  std::ifstream in(home_.log_file());
  // In "[YYYY-MM-DD HH:MM:SS.mmm] ", characters 18 to 23 are SS.mmm.
  for (std::string line; std::getline(in, line);) seconds.push_back(line.substr(18, 6));
  EXPECT_EQ(seconds, (std::vector<std::string>{"00.000", "01.042"}));
}

// The logs folder is taken from the configuration once: a record costs no
// read of the configuration, and until one can be read records go to
// standard error only.
TEST_F(BridgeTest, TheLogTakesItsFolderOnce) {
  const fs::path config_file = home_.data_root() / "desktop-config.json";
  ae::log_native_audio(log(), "[audio_engine] pause");
  // Reads of the configuration fail only after the first record, whose folder was already taken,
  // so the second record still reaches the file.
  home_.env().fail_reads_of(config_file, "Permission denied (os error 13)");
  ae::log_native_audio(log(), "[audio_engine] seek position_seconds=1");
  EXPECT_EQ(home_.log_lines(),
            (std::vector<std::string>{"[audio_engine] pause", "[audio_engine] seek position_seconds=1"}));

  // A second home whose configuration is unreadable from the start, so its fresh log has no folder
  // yet.
  TempHome other;
  other.env().fail_reads_of(other.data_root() / "desktop-config.json", "Permission denied (os error 13)");
  ASSERT_TRUE(other.env().create_folders(other.data_root()));
  ASSERT_TRUE(other.env().write_file(other.data_root() / "desktop-config.json", "{}"));
  ae::NativeAudioLog fresh(other.shared_env());
  testing::internal::CaptureStderr();
  ae::log_native_audio(fresh, "[audio_engine] pause");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[audio_engine] pause\n");
  EXPECT_FALSE(fs::exists(other.log_file()));
  // Once reads work again, the next record takes the folder and goes into the file.
  other.env().clear_failures();
  ae::log_native_audio(fresh, "[audio_engine] play loaded_track_ids=[]");
  EXPECT_EQ(other.log_lines(), std::vector<std::string>{"[audio_engine] play loaded_track_ids=[]"});
}

TEST_F(BridgeTest, AppendCreatesTheFolderAndAppends) {
  const auto logs = home_.dir() / "deep" / "logs";
  ASSERT_TRUE(ae::append_native_audio_log(home_.env(), logs, "one"));
  ASSERT_TRUE(ae::append_native_audio_log(home_.env(), logs, "two"));
  std::ifstream in(logs / "native-audio.log");
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_EQ(l1.substr(26), "one");
  EXPECT_EQ(l2.substr(26), "two");
  const auto blocked = home_.dir() / "file";
  std::ofstream(blocked) << "x";
  // A regular file sits where the logs folder's parent should be, so creating the folder fails.
  auto r = ae::append_native_audio_log(home_.env(), blocked / "logs", "three");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");  // what mkdir says of the file in the way
  // The failed append leaves no partial record behind.
  home_.env().fail_writes_to(logs / "native-audio.log", "No space left on device (os error 28)");
  r = ae::append_native_audio_log(home_.env(), logs, "four");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No space left on device (os error 28)");
  std::ifstream again(logs / "native-audio.log");
  std::string all((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("four"), std::string::npos);
}

std::string file_text(const fs::path& p) {
  auto b = file_bytes(p);
  return std::string(b.begin(), b.end());
}

TEST_F(BridgeTest, AStemWhoseLayoutChangesPartWayPlaysToItsEnd) {
  // A stereo MP3 stream and a mono one written into one file.
  const fs::path stereo = home_.dir() / "stereo.mp3", mono = home_.dir() / "mono.mp3";
  // Both halves are recorded at 44100 Hz, while heard frames are counted at the output's 48000 Hz.
  encode_file(stereo, "mp3", "libmp3lame", sine(0.5, 440.0, 0.25, 44100, 2));
  encode_file(mono, "mp3", "libmp3lame", sine(0.5, 440.0, 0.25, 44100, 1));
  auto joined = file_bytes(stereo);
  const auto tail = file_bytes(mono);
  // Appending the mono file's bytes gives one file whose channel count changes after 0.5 s of
  // audio.
  joined.insert(joined.end(), tail.begin(), tail.end());
  const fs::path path = home_.dir() / "joined.mp3";
  write_bytes(path, joined);

  ASSERT_EQ(invoke("audio_load_tracks", tracks({{"vox", {path.string()}}})).value(), nullptr);
  ASSERT_EQ(invoke("audio_play").value(), nullptr);
  std::vector<float> heard;
  // Steps until the sound stops playing, at most 400 times 4 blocks; the first round runs before
  // any status poll.
  for (int i = 0; i < 400 && (i == 0 || status()["playing"] == true); ++i) {
    const auto out = step(4);
    heard.insert(heard.end(), out.begin(), out.end());
  }
  auto s = status();
  EXPECT_EQ(s["phase"], "ready") << "the sound paused itself at its end";
  // Each stream brings its encoder's delay and padding.
  EXPECT_NEAR(s["currentTimeSeconds"].get<double>(), 1.0, 0.1);
  // The mono half (0.5 s to 1 s) is heard on both channels.
  const std::size_t from = 2 * 30000, to = std::min<std::size_t>(heard.size(), 2 * 46000);
  float l = 0, r = 0;
  for (std::size_t i = from; i + 1 < to; i += 2) {
    l = std::max(l, std::fabs(heard[i]));
    r = std::max(r, std::fabs(heard[i + 1]));
  }
  // Both channels peak near the 0.25 amplitude, so the mono stream is heard on left and right
  // alike.
  EXPECT_NEAR(l, 0.25, 0.05);
  EXPECT_NEAR(r, 0.25, 0.05);
}

TEST_F(BridgeTest, AllocationFailuresNeverPoisonTheEngine) {
  // Pieces of about 43 GB on disk (sparse), almost all of it in chunks that
  // come before the samples.
  const Pcm pcm = sine(0.5, 440.0, 0.25);
  const auto canonical = wav_pcm16(pcm);
  const fs::path huge = home_.dir() / "huge.wav";
  {
    // The first 36 bytes are the RIFF header and the fmt chunk; the data chunk header and the
    // samples follow after the junk.
    std::vector<std::uint8_t> head(canonical.begin(), canonical.begin() + 36);  // RIFF, WAVE, fmt
    write_bytes(huge, head);
    std::fstream out(huge, std::ios::in | std::ios::out | std::ios::binary);
    std::uint64_t at = head.size();
    // Each junk chunk declares 0xFFFFFFF0 bytes and is skipped by seeking, which leaves holes. 11
    // × (8 + 4294967280) = 47244640168 bytes come before the data, while little disk is used.
    const std::uint32_t junk = 0xFFFFFFF0u;
    for (int i = 0; i < 11; ++i) {
      const char h[8] = {'j', 'u', 'n', 'k', '\xF0', '\xFF', '\xFF', '\xFF'};
      out.seekp(static_cast<std::streamoff>(at));
      out.write(h, 8);
      at += 8 + junk;
    }
    out.seekp(static_cast<std::streamoff>(at));
    out.write(reinterpret_cast<const char*>(canonical.data()) + 36,
              static_cast<std::streamsize>(canonical.size() - 36));
    ASSERT_TRUE(out.good());
  }
  ASSERT_GT(fs::file_size(huge), 43'000'000'000u);

  // The huge file serves twice as the pieces of one stitched track; the first blocks played are
  // checked against the samples after the junk.
  ASSERT_EQ(invoke("audio_load_tracks", tracks({{"bass", {huge.string(), huge.string()}}})).value(), nullptr);
  ASSERT_EQ(invoke("audio_play").value(), nullptr);
  const auto out = step(4);
  for (std::size_t i = 0; i < out.size(); i += 29) ASSERT_FLOAT_EQ(out[i], quantize16(pcm.samples[i]));

  // Whatever else runs out of memory inside a command is its answer.
  auto r = ae::run_engine_command(*bridge_, [](ae::NativeAudioEngine&) -> marrowby::Status { throw std::bad_alloc(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to allocate memory: std::bad_alloc");
  // The engine still answers afterwards: pause works and the status still reports the loaded
  // track.
  EXPECT_EQ(invoke("audio_pause").value(), nullptr);
  step(1);
  EXPECT_EQ(status()["message"], "ready with 1 track(s)");
}

TEST_F(BridgeTest, PathsWithANulByteAreRefused) {
  const auto a = wav("a.wav", sine(0.5));
  const std::string cut = a + std::string(1, '\0') + ".txt";  // the system would open a.wav
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{cut}, "failed to load track x: Failed to open the file: its path contains a NUL byte"},
      {{a, cut}, "failed to stitch track x: Failed to open the file: its path contains a NUL byte in " + cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.size());
    auto r = invoke("audio_load_tracks", tracks({{"x", c.paths}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(status()["loadedTrackIds"], OrderedJson::array());
    const auto lines = home_.log_lines();
    // The path is logged as not existing, with the NUL and the suffix kept in the text.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[audio_engine] load_tracks_path track_id=x path=" + cut + " exists=false"),
              lines.end());
  }
}

// The tracks' files are opened and read through the engine's door: what it
// refuses is the track's error, in the door's words.
TEST_F(BridgeTest, TracksAreReadThroughTheDoor) {
  const auto single = wav("single.wav", sine(0.5));
  const auto first = wav("first.wav", sine(0.5));
  const auto second = wav("second.wav", sine(0.5));
  const std::string refused = "Input/output error (os error 5)";
  // Only the FakeEnv refuses these reads and the files exist on disk, so the errors can only come
  // from reading through it.
  home_.env().fail_reads_of(single, refused);
  home_.env().fail_reads_of(second, refused);
  auto r = invoke("audio_load_tracks", tracks({{"a", {single}}, {"b", {first, second}}, {"c", {first}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "failed to load track a: " + refused + ", failed to stitch track b: " + refused + " in " + second);
  // c reuses b's first piece and still loads, since only second.wav is refused.
  EXPECT_EQ(status()["loadedTrackIds"], (OrderedJson{"c"}));
}

TEST_F(BridgeTest, OverlongTrackIdsAreRefusedBeforeAnythingIsLogged) {
  const auto a = wav("a.wav", sine(0.5));
  // An id of exactly kMaxTrackIdBytes is accepted, and one byte more is refused.
  const std::string longest(ae::kMaxTrackIdBytes, 'i');
  ASSERT_EQ(invoke("audio_load_tracks", tracks({{longest, {a}}})).value(), nullptr);
  const auto logged = home_.log_lines().size();
  const auto before = status();

  // The length check happens while the arguments are parsed, so even a 20 MiB id never reaches the
  // log or the engine.
  for (std::size_t size : {ae::kMaxTrackIdBytes + 1, std::size_t{20} * 1024 * 1024}) {
    SCOPED_TRACE(size);
    auto r = invoke("audio_load_tracks", tracks({{"drums", {a}}, {std::string(size, 'i'), {a}}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `tracks` for command `audio_load_tracks`: track id of " + std::to_string(size) +
                             " bytes is longer than 4096 bytes");
  }
  EXPECT_EQ(home_.log_lines().size(), logged);
  EXPECT_EQ(status(), before) << "the loaded track and the status are untouched";
}

TEST_F(BridgeTest, NativeAudioLogIsCutBackToItsLastRecords) {
  const fs::path logs = home_.data_root() / "logs";
  fs::create_directories(logs);
  // Just under the bound, in numbered records of unequal length.
  std::string content;
  // Record lengths vary with i % 97, so the cut falls at an arbitrary point inside a record.
  for (int i = 0; content.size() < ae::kNativeAudioLogCutAt - 200; ++i) {
    content += "[2025-01-01 00:00:00.000] [audio_engine] record " + std::to_string(i) + std::string(i % 97, '.') + "\n";
  }
  { std::ofstream(home_.log_file(), std::ios::binary) << content; }
  ae::log_native_audio(log(), "[audio_engine] pause");
  std::string after = file_text(home_.log_file());
  // The appended pause record leaves the file under kNativeAudioLogCutAt, so the old content is
  // intact.
  ASSERT_EQ(after.substr(0, content.size()), content) << "below the bound nothing is cut";

  // A 300-digit seek record pushes the file over the bound.
  const std::string seek = "[audio_engine] seek position_seconds=" + std::string(300, '9');
  ae::log_native_audio(log(), seek);
  after = file_text(home_.log_file());
  const auto lines = home_.log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[audio_engine] pause");
  EXPECT_EQ(lines.back(), seek);
  // What the file held before the cut, with the two new records as written.
  const std::size_t stamp = std::string("[2025-01-01 00:00:00.000] ").size();
  // Each new record is a stamp, its text and a newline; the stamp's length is taken from a sample
  // stamp of the same format.
  const std::size_t new_records = (stamp + std::string("[audio_engine] pause").size() + 1) + (stamp + seek.size() + 1);
  ASSERT_GE(after.size(), new_records);
  const std::string whole = content + after.substr(after.size() - new_records);
  ASSERT_GT(whole.size(), ae::kNativeAudioLogCutAt);
  // The last kNativeAudioLogKeep bytes, from the first whole record in them.
  std::string want = whole.substr(whole.size() - ae::kNativeAudioLogKeep);
  // If the kept window starts mid-record, the partial record is dropped up to its newline. A
  // newline just before the window means it already starts on a whole record.
  if (whole[whole.size() - ae::kNativeAudioLogKeep - 1] != '\n') want.erase(0, want.find('\n') + 1);
  EXPECT_EQ(after, want);
  EXPECT_EQ(after.rfind("[2025-01-01 00:00:00.000] [audio_engine] record ", 0), 0u) << after.substr(0, 80);
  // Later records are appended to the cut file as before.
  ae::log_native_audio(log(), "[audio_engine] pause");
  EXPECT_EQ(home_.log_lines().back(), "[audio_engine] pause");
  // Appending after the cut does not cut again: the cut content is still a prefix.
  EXPECT_EQ(file_text(home_.log_file()).substr(0, after.size()), after);
}

TEST_F(BridgeTest, NativeAudioLogIsNeverWrittenThroughALink) {
  const fs::path logs = home_.data_root() / "logs";
  fs::create_directories(logs);
  const fs::path elsewhere = home_.dir() / "elsewhere.txt";
  std::ofstream(elsewhere) << "keep me\n";
  // The log file itself is a symlink to a file outside the logs folder.
  fs::create_symlink(elsewhere, home_.log_file());

  ae::log_native_audio(log(), "[audio_engine] pause");
  EXPECT_EQ(file_text(elsewhere), "keep me\n");
  auto r = ae::append_native_audio_log(home_.env(), logs, "[audio_engine] pause");
  ASSERT_FALSE(r);
  // The append fails with the system's errno 40 text, and the link's target keeps its content.
  EXPECT_EQ(r.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(file_text(elsewhere), "keep me\n");
  EXPECT_TRUE(fs::is_symlink(home_.log_file()));
}

// A logs folder that is a link, to a folder of the user's holding a file
// named like the log, or to a folder not there: the record goes to standard
// error only, and nothing behind the link is written or created.
TEST_F(BridgeTest, NativeAudioLogIsNeverWrittenThroughALinkedLogsFolder) {
  const fs::path logs = home_.data_root() / "logs";
  const fs::path outside = home_.dir() / "outside";
  struct Case {
    const char* name;
    bool target_exists;
  };
  // Both a link to an existing folder holding a file named like the log and a dangling link are
  // refused the same way.
  for (const Case& c : {Case{"to a folder of the user's", true}, Case{"to a folder not there", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outside);
    fs::remove_all(logs);
    fs::create_directories(outside);
    const fs::path target = outside / "Music";
    if (c.target_exists) {
      fs::create_directories(target);
      std::ofstream(target / "native-audio.log") << "[2020-01-01 00:00:00.000] mine\n";
    }
    fs::create_directories(home_.data_root());
    fs::create_directory_symlink(target, logs);
    // Snapshot of everything under outside, compared afterwards to show that nothing there was
    // written or created.
    const auto before = marrowby::testkit::folder_tree(outside);

    testing::internal::CaptureStderr();
    ae::log_native_audio(log(), "[audio_engine] pause");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[audio_engine] pause\n");
    auto r = ae::append_native_audio_log(home_.env(), logs, "[audio_engine] pause");
    // The error names the linked folder and tells the user to remove the link.
    EXPECT_EQ(r ? std::string("a success") : r.error(),
              logs.string() +
                  " is a symbolic link: the shell writes only inside the data root's own folders. Remove "
                  "the link to continue.");
    EXPECT_EQ(marrowby::testkit::folder_tree(outside), before);
    EXPECT_TRUE(fs::is_symlink(logs));
  }
}

// What a child process started now finds open: the targets of its
// descriptors, one per line.
std::string descriptors_of_a_child(const fs::path& dir) {
  const fs::path listing = dir / "child-fds.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes to the listing file, so that descriptor is expected in the listing.
  posix_spawn_file_actions_addopen(&actions, 1, listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The shell lists its own /proc fd entries; readlink failures are ignored, so a descriptor that
  // vanishes mid-loop does not fail the run.
  const char* argv[] = {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\" || true; done", nullptr};
  pid_t pid = -1;
  const int err = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(err, 0);
  int status = 0;
  // Reaps the child so its exit status can be checked.
  if (err == 0) ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return file_text(listing);
}

TEST_F(BridgeTest, LoadedTracksStayOutOfChildProcesses) {
  const auto single = wav("single-source.wav", sine(0.5));
  const auto first = wav("first-piece.wav", sine(0.5));
  const auto second = wav("second-piece.wav", sine(0.5));
  ASSERT_EQ(invoke("audio_load_tracks", tracks({{"a", {single}}, {"b", {first, second}}})).value(), nullptr);
  // The tracks hold their files open.
  std::string own;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    own += fs::read_symlink(entry.path(), ec).string() + "\n";
  }
  // Every loaded file is open in this process, so its absence from the child's list below is
  // meaningful.
  for (const auto& path : {single, first, second}) ASSERT_NE(own.find(path), std::string::npos) << path;

  const std::string inherited = descriptors_of_a_child(home_.dir());
  // The listing file appears in its own list, which shows the child's descriptors were actually
  // read.
  ASSERT_NE(inherited.find("child-fds.txt"), std::string::npos) << "the listing itself is seen: " << inherited;
  // posix_spawn closes nothing else here, so these files stay out of the child only if their
  // descriptors are close-on-exec.
  for (const auto& path : {single, first, second}) EXPECT_EQ(inherited.find(path), std::string::npos) << path;
}

}  // namespace
