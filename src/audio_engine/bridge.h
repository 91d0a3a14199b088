#pragma once
// The native player shared by every audio command: one engine (the audio
// manager and the loaded tracks) behind one lock, and the last playback
// status behind another, so that a poll never waits for a running command.
//
// Lock order: engine, then status cache; both are held together only while a
// mutating command stores the status it leaves behind.
//
// The playback engine lives in the audio module (playback.h), which the
// application's bridge loads, and whose output it opens, only once sound is
// wanted (new_audio_engine_bridge_on_demand): the bridge exists at once,
// with an engine that holds no manager yet, and the manager moves in once the
// module is loaded and the device open, on a thread of the bridge's own. That
// starts when the first mutating command arrives or when the shell asks for
// it (start_opening); until the manager is settled mutating commands wait
// for it, and a poll answers the idle status without waiting (and starts
// nothing). A module that
// cannot be loaded is, to the player, an output that cannot be opened.
//
// The engine reaches the system only through the door it is given: the
// tracks' files are looked at and opened through it, the output is chosen
// by its variables, and the trace goes to the log of its data root.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audio_engine/native_audio_log.h"
#include "audio_engine/playback.h"
#include "audio_engine/poisonable_lock.h"
#include "platform/env.h"
#include "support/json.h"
#include "support/result.h"

namespace marrowby::audio_engine {

inline constexpr const char* kManagerNotInitializedText = "Audio manager not initialized";
inline constexpr const char* kNoTracksLoadedText = "No native audio tracks are loaded";
// The longest track id audio_load_tracks accepts (its argument error names
// the length: "track id of {n} bytes is longer than 4096 bytes").
inline constexpr std::size_t kMaxTrackIdBytes = 4096;

struct NativeAudioEngine {
  // The door to the tracks' files and the trace of the engine's events; set
  // by new_audio_engine_bridge.
  std::shared_ptr<platform::Env> env;
  NativeAudioLog log;
  // None when the audio module could not be loaded or no output opened.
  std::unique_ptr<PlaybackEngine> manager;
  std::vector<std::string> requested_track_ids;
  std::vector<std::string> loading_track_ids;
  std::optional<std::string> last_error;
  std::unordered_map<std::string, std::shared_ptr<PlaybackSound>> loaded_tracks;
};

struct NativeAudioStatus {
  bool ready = false;
  bool playing = false;
  std::string phase = "idle";
  double current_time_seconds = 0;
  std::vector<std::string> requested_track_ids;
  std::vector<std::string> loading_track_ids;
  std::vector<std::string> loaded_track_ids;
  bool using_mp3_fallback = false;
  std::string message = "idle";
  std::optional<std::string> error_message;

  bool operator==(const NativeAudioStatus&) const = default;
};

// {"ready":…,"playing":…,"phase":…,"currentTimeSeconds":…,"requestedTrackIds":…,
//  "loadingTrackIds":…,"loadedTrackIds":…,"usingMp3Fallback":…,"message":…,"errorMessage":…}
OrderedJson audio_status_to_json(const NativeAudioStatus& status);

// Makes the engine's manager: loads the back end and opens its output.
// Error: the text the manager_init_failed line carries.
using PlaybackOpener = std::function<Result<std::unique_ptr<PlaybackEngine>>()>;

// The application's manager: the audio module shipped with the executable
// (load_audio_backend), on the output `env` chooses.
PlaybackOpener application_playback(std::shared_ptr<platform::Env> env);
// A manager of `backend` on the output `open_output` gives (tests,
// benchmarks), or on the one `env` chooses when it is empty.
PlaybackOpener playback_on(const AudioBackend& backend, std::shared_ptr<platform::Env> env,
                           AudioOutputOpener open_output = {});

struct AudioEngineBridgeState {
  // A bridge whose engine is complete: its output is settled.
  AudioEngineBridgeState(NativeAudioEngine engine_value, NativeAudioStatus status)
      : log(engine_value.log), engine(std::move(engine_value)), status_cache(std::move(status)) {}
  AudioEngineBridgeState(const AudioEngineBridgeState&) = delete;
  AudioEngineBridgeState& operator=(const AudioEngineBridgeState&) = delete;

  // The engine's log, for the lines a command writes before it takes the
  // engine.
  const NativeAudioLog log;
  PoisonableLock<NativeAudioEngine> engine;
  PoisonableLock<NativeAudioStatus> status_cache;

  // Starts making the manager, on the bridge's own thread, unless that has
  // started already or the bridge was made complete. Returns at once.
  void start_opening();
  // Starts making the manager (start_opening) and blocks until it has moved
  // into the engine or has failed (the engine then keeps no manager).
  // Answers at once for a bridge made complete.
  void wait_for_output();
  bool output_settled();
  // Whether making the manager has begun (or the bridge was made complete).
  bool opening_started();

 private:
  friend std::shared_ptr<AudioEngineBridgeState> new_audio_engine_bridge_on_demand(std::shared_ptr<platform::Env>,
                                                                                   PlaybackOpener);
  void settle_output();

  std::mutex output_mutex_;
  std::condition_variable output_settled_cv_;
  bool output_settled_ = true;
  PlaybackOpener open_;  // until start_opening hands it to the thread
  // Last: its thread is joined before the locks it uses go away.
  std::jthread opener_;
};

// A new engine with its manager made now by `open` (application_playback
// when empty), its log in the data root that `env` names. Never fails:
// without a manager it logs "[audio_engine] manager_init_failed error={}"
// and holds none.
NativeAudioEngine new_audio_engine_bridge(std::shared_ptr<platform::Env> env, const PlaybackOpener& open = {});

// The whole bridge over a complete engine: the engine and its own snapshot
// as the first cached status.
std::shared_ptr<AudioEngineBridgeState> new_audio_engine_bridge_state(NativeAudioEngine engine);

// The bridge as the application registers it, answered at once and without
// loading anything: an engine on `env` without a manager, and its idle
// snapshot as the first cached status. The manager is made by `open`
// (application_playback when empty) once start_opening or a mutating
// command asks for it, on a thread of the bridge's own (joined when the
// bridge goes away), and then moves into the engine under the engine lock. A
// failure is logged as new_audio_engine_bridge logs it and leaves the engine
// without a manager, as a bridge without a device.
std::shared_ptr<AudioEngineBridgeState> new_audio_engine_bridge_on_demand(std::shared_ptr<platform::Env> env,
                                                                          PlaybackOpener open = {});

// The status of an engine; the caller holds its lock or owns it.
NativeAudioStatus audio_status_snapshot(const NativeAudioEngine& engine);

// Replaces the cached status; dropped when the cache lock is poisoned.
void store_cached_audio_status(AudioEngineBridgeState& bridge, NativeAudioStatus status);

// The status for a poll: the live one when the engine is free (cached as
// well), the cached one while a command holds the engine. Never waits for
// the engine and never fails.
NativeAudioStatus current_audio_status(AudioEngineBridgeState& bridge);

// Waits for the manager (wait_for_output), runs `operation` on the locked
// engine, caches the resulting status while still holding the engine, and
// answers null or the operation's error (or
// "poisoned lock: another task failed inside" without running it). An
// allocation failure inside the operation is answered as "Failed to
// allocate memory: {what}" and leaves the lock usable; any other exception
// escapes and poisons it.
Result<OrderedJson> run_engine_command(AudioEngineBridgeState& bridge,
                                       const std::function<Status(NativeAudioEngine&)>& operation);

// One requested track: its id and its file paths in playback order.
using TrackRequest = std::pair<std::string, std::vector<std::string>>;

// Replaces the loaded tracks with `tracks`, each created paused at 0 s.
// Tracks that fail are reported together ("failed to stitch|load|start
// track {id}: {error}", joined with ", ") while the others stay loaded; a
// track that cannot be held in memory is one of them. A path holding a NUL
// byte is logged as not existing and fails to load. The files are looked at
// and opened through the engine's door.
Status load_tracks(NativeAudioEngine& engine, const std::vector<TrackRequest>& tracks);
// Resumes every loaded track in the same block; "No native audio tracks are
// loaded" when there is none.
Status play_tracks(NativeAudioEngine& engine);
Status pause_tracks(NativeAudioEngine& engine);
// Moves every loaded track to max(position, 0) seconds in the same block.
Status seek_tracks(NativeAudioEngine& engine, double position_seconds);
// Sets one track's level from a linear volume (1 = unchanged); unknown ids
// are ignored.
Status set_track_volume(NativeAudioEngine& engine, const std::string& track_id, double volume);

// The decibel level for a linear volume: ≤ 0 → -60, within machine epsilon
// of 1 → 0, else 20·log10(volume) rounded to single precision.
float volume_to_db(double volume);

// ["a", "b\"c"]: each element quoted, with quote, backslash and control
// characters escaped.
std::string debug_list(const std::vector<std::string>& items);
// "id:N:[paths]" as the load lines show a track.
std::string track_summary(const TrackRequest& track);
// The shortest decimal that reads back as `value`, never in exponent form.
std::string format_seconds(double value);

}  // namespace marrowby::audio_engine
