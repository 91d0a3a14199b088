/*
 * Runs audio commands on one engine and answers polls about it. run_engine_command waits for the
 * manager, holds the engine lock while the operation runs, then caches the resulting snapshot.
 * current_audio_status only tries the engine lock and falls back to that cache. The on-demand
 * bridge makes its manager on its own jthread, tracked by output_mutex_ and a condition variable,
 * and moves the manager into the engine under the engine lock. load_tracks, play_tracks,
 * pause_tracks, seek_tracks and set_track_volume are the operations; the other helpers format ids,
 * paths and numbers for the log.
 */
#include "audio_engine/bridge.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <new>
#include <system_error>

#include "audio_engine/backend_loader.h"
#include "audio_engine/native_audio_log.h"
#include "chained_wav_reader/chained_wav_reader.h"
#include "support/poison_mutex.h"

namespace marrowby::audio_engine {

namespace {

// Sorting gives the status and the log lines the same order whatever order the unordered map
// iterates in.
std::vector<std::string> sorted_ids(const NativeAudioEngine& engine) {
  std::vector<std::string> ids;
  ids.reserve(engine.loaded_tracks.size());
  for (const auto& [id, _] : engine.loaded_tracks) ids.push_back(id);
  std::sort(ids.begin(), ids.end());  // char_traits<char> compares as unsigned bytes
  return ids;
}

// The separator goes only between parts, so an empty list gives an empty string and one part gives
// that part.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Whether the path's metadata can be read, links followed.
bool path_exists(platform::Env& env, const std::string& path) {
  // The system would look only at the part before a NUL byte.
  if (path.find('\0') != std::string::npos) return false;
  // A failed lookup counts as not existing, the same as a target of type kNone.
  auto info = env.target_info(path);
  return info && info->type != platform::FileType::kNone;
}

std::string allocation_failure_text(const std::bad_alloc& e) {
  return std::string("Failed to allocate memory: ") + e.what();
}

Result<std::unique_ptr<PlaybackRecording>> open_track(PlaybackEngine& playback, platform::Env& env,
                                                      const std::vector<std::string>& paths, bool& stitch_failed) {
  // Reset first, so the caller sees true only when the chained reader could not be created.
  stitch_failed = false;
  try {
    // Only two or more paths go through ChainedWavReader; its failure is flagged so that
    // load_tracks reports "stitch" rather than "load".
    if (paths.size() == 1) return playback.open_file(env, paths.front());
    auto reader = chained_wav_reader::ChainedWavReader::create(env, paths);
    if (!reader) {
      stitch_failed = true;
      return fail(reader.error());
    }
    return playback.open_source(std::make_unique<ChainedWavMediaSource>(std::move(*reader)));
  } catch (const std::bad_alloc& e) {
    // One track that cannot be held in memory fails alone.
    return fail(allocation_failure_text(e));
  }
}

}  // namespace

OrderedJson audio_status_to_json(const NativeAudioStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["ready"] = s.ready;
  j["playing"] = s.playing;
  j["phase"] = s.phase;
  j["currentTimeSeconds"] = s.current_time_seconds;
  j["requestedTrackIds"] = s.requested_track_ids;
  j["loadingTrackIds"] = s.loading_track_ids;
  j["loadedTrackIds"] = s.loaded_track_ids;
  j["usingMp3Fallback"] = s.using_mp3_fallback;
  j["message"] = s.message;
  // A missing error becomes JSON null rather than an absent key, so every key is always present.
  j["errorMessage"] = s.error_message ? OrderedJson(*s.error_message) : OrderedJson(nullptr);
  return j;
}

namespace {

// The manager `open` makes; none, logged, when it cannot be made.
std::unique_ptr<PlaybackEngine> open_manager(const NativeAudioLog& log, const PlaybackOpener& open) {
  auto manager = open();
  if (manager) return std::move(*manager);
  log_native_audio(log, "[audio_engine] manager_init_failed error=" + manager.error());
  return nullptr;
}

NativeAudioEngine engine_without_manager(std::shared_ptr<platform::Env> env) {
  NativeAudioEngine engine;
  // The log is built from env before the next line moves env into the engine; swapping the two
  // lines would hand the log an empty pointer.
  engine.log = NativeAudioLog(env);
  engine.env = std::move(env);
  return engine;
}

}  // namespace

PlaybackOpener application_playback(std::shared_ptr<platform::Env> env) {
  // The lambda owns a share of env, so the Env lives as long as the opener. The back end is looked
  // up again each time the opener runs.
  return [env = std::move(env)]() -> Result<std::unique_ptr<PlaybackEngine>> {
    auto backend = load_audio_backend(*env);
    if (!backend) return fail(backend.error());
    return (*backend)->open_engine(*env, {});
  };
}

PlaybackOpener playback_on(const AudioBackend& backend, std::shared_ptr<platform::Env> env,
                           AudioOutputOpener open_output) {
  // The back end is captured by reference, so it must outlive the opener.
  return [&backend, env = std::move(env), open_output = std::move(open_output)] {
    return backend.open_engine(*env, open_output);
  };
}

NativeAudioEngine new_audio_engine_bridge(std::shared_ptr<platform::Env> env, const PlaybackOpener& open) {
  NativeAudioEngine engine = engine_without_manager(env);
  // engine_without_manager took its own copy of env, so env can be moved into the default opener
  // here.
  engine.manager = open_manager(engine.log, open ? open : application_playback(std::move(env)));
  return engine;
}

std::shared_ptr<AudioEngineBridgeState> new_audio_engine_bridge_state(NativeAudioEngine engine) {
  // The snapshot is taken before the engine is moved into the bridge.
  NativeAudioStatus status = audio_status_snapshot(engine);
  return std::make_shared<AudioEngineBridgeState>(std::move(engine), std::move(status));
}

void AudioEngineBridgeState::start_opening() {
  std::lock_guard lock(output_mutex_);
  // A settled output or a running thread returns at once. The opener is moved into the thread, so
  // a second start would find open_ empty.
  if (output_settled_ || opener_.joinable()) return;
  // The thread is the bridge's own member, so it never outlives the bridge
  // and holds no reference that would keep the bridge alive.
  try {
    opener_ = std::jthread([this, open = std::move(open_)] {
      try {
        // The manager is moved in under the engine lock. When that lock is poisoned, the manager
        // is destroyed as this scope ends.
        if (auto manager = open_manager(log, open)) {
          // A poisoned engine admits no command: the manager would serve none.
          if (auto locked = engine.lock()) (*locked)->manager = std::move(manager);
        }
      } catch (const std::exception& e) {
        log_native_audio(log, std::string("[audio_engine] manager_init_failed error=") + e.what());
      }
      // Reached after success, after a failed open and after a caught exception alike, so
      // wait_for_output always wakes.
      settle_output();
    });
  } catch (const std::system_error& e) {
    // No thread, no manager: the player goes on as one without a device.
    log_native_audio(log, std::string("[audio_engine] manager_init_failed error=") + e.what());
    // output_mutex_ is still held here from the guard above, so the flag is written under the lock
    // that waiters check it under.
    output_settled_ = true;
    output_settled_cv_.notify_all();
  }
}

void AudioEngineBridgeState::wait_for_output() {
  // Starting first means a waiter never blocks on an opening that nobody began.
  start_opening();
  std::unique_lock lock(output_mutex_);
  // The predicate covers spurious wakeups and a settle that happened before this wait.
  output_settled_cv_.wait(lock, [&] { return output_settled_; });
}

bool AudioEngineBridgeState::output_settled() {
  std::lock_guard lock(output_mutex_);
  return output_settled_;
}

bool AudioEngineBridgeState::opening_started() {
  std::lock_guard lock(output_mutex_);
  // The thread stays joinable after it finishes, until the destructor joins it, so this stays true
  // once opening has begun.
  return output_settled_ || opener_.joinable();
}

void AudioEngineBridgeState::settle_output() {
  {
    std::lock_guard lock(output_mutex_);
    // The flag is set under the lock and the notify follows its release, so a waiter checking
    // under the lock cannot miss the change.
    output_settled_ = true;
  }
  output_settled_cv_.notify_all();
}

std::shared_ptr<AudioEngineBridgeState> new_audio_engine_bridge_on_demand(std::shared_ptr<platform::Env> env,
                                                                          PlaybackOpener open) {
  NativeAudioEngine engine = engine_without_manager(env);
  NativeAudioStatus status = audio_status_snapshot(engine);
  auto bridge = std::make_shared<AudioEngineBridgeState>(std::move(engine), std::move(status));
  // This overrides the constructor's default of true; only this function makes a bridge whose
  // output is not yet settled.
  bridge->output_settled_ = false;
  bridge->open_ = open ? std::move(open) : application_playback(std::move(env));
  return bridge;
}

NativeAudioStatus audio_status_snapshot(const NativeAudioEngine& engine) {
  NativeAudioStatus s;
  // The time is the largest non-NaN position among the loaded tracks: positions 1.5, NaN and 3.0
  // give 3.0, and no tracks give 0.
  s.loaded_track_ids = sorted_ids(engine);
  s.current_time_seconds = 0;
  s.playing = false;
  for (const auto& [id, sound] : engine.loaded_tracks) {
    const double pos = sound->position();
    if (!std::isnan(pos)) s.current_time_seconds = std::max(s.current_time_seconds, pos);
    if (sound->counts_as_playing()) s.playing = true;
  }
  const std::size_t n = engine.loaded_tracks.size();
  // The phase is chosen in order: error, loading, idle, playing, ready. With 2 of 3 requested
  // tracks loaded and ids still loading, the message is "loading 2 of 3 track(s)".
  if (engine.last_error) {
    s.phase = "error";
    s.message = "error: " + *engine.last_error;
  } else if (!engine.loading_track_ids.empty()) {
    s.phase = "loading";
    s.message =
        "loading " + std::to_string(n) + " of " + std::to_string(engine.requested_track_ids.size()) + " track(s)";
  } else if (n == 0) {
    s.phase = "idle";
    s.message = "idle";
  } else if (s.playing) {
    s.phase = "playing";
    s.message = "playing " + std::to_string(n) + " track(s)";
  } else {
    s.phase = "ready";
    s.message = "ready with " + std::to_string(n) + " track(s)";
  }
  // ready needs no recorded error and at least one loaded track.
  s.ready = !engine.last_error && n > 0;
  s.using_mp3_fallback = false;
  s.requested_track_ids = engine.requested_track_ids;
  s.loading_track_ids = engine.loading_track_ids;
  s.error_message = engine.last_error;
  return s;
}

void store_cached_audio_status(AudioEngineBridgeState& bridge, NativeAudioStatus status) {
  // With a poisoned cache lock the new status is dropped without a report.
  auto cache = bridge.status_cache.lock();
  if (!cache) return;
  **cache = std::move(status);
}

NativeAudioStatus current_audio_status(AudioEngineBridgeState& bridge) {
  NativeAudioStatus cached;
  {
    auto cache = bridge.status_cache.lock();
    // A poisoned cache reads as the status of an engine without tracks; the
    // output device is not opened again just to describe an empty engine.
    cached = cache ? **cache : audio_status_snapshot(NativeAudioEngine{});
  }
  NativeAudioStatus live;
  {
    // Any result other than Acquired, whether busy or poisoned, answers the cached status, so a
    // poll never waits.
    auto [result, engine] = bridge.engine.try_lock();
    if (result != PoisonableLock<NativeAudioEngine>::TryResult::Acquired) return cached;
    live = audio_status_snapshot(**engine);
  }
  // A cached loading status that names ids is kept, and not overwritten, while the live engine
  // looks empty: nothing loaded, not ready, not playing and no error.
  if (cached.phase == "loading" && (!cached.requested_track_ids.empty() || !cached.loading_track_ids.empty()) &&
      !live.ready && !live.playing && live.loaded_track_ids.empty() && !live.error_message) {
    return cached;
  }
  // The engine lock was released when its scope closed, so the cache is written without holding
  // both locks.
  store_cached_audio_status(bridge, live);
  return live;
}

Result<OrderedJson> run_engine_command(AudioEngineBridgeState& bridge,
                                       const std::function<Status(NativeAudioEngine&)>& operation) {
  // The wait happens before the engine lock is taken, because the opener thread needs that lock to
  // move the manager in; waiting while holding it would deadlock.
  bridge.wait_for_output();
  auto engine = bridge.engine.lock();
  if (!engine) return fail(kPoisonedLockText);
  // Running out of memory is an answer, not a failure inside the lock: it
  // must not leave the engine poisoned for every later command.
  Status outcome = ok();
  try {
    outcome = operation(**engine);
  } catch (const std::bad_alloc& e) {
    outcome = fail(allocation_failure_text(e));
  }
  try {
    // The snapshot is cached while the engine is still held, keeping the order engine lock, then
    // cache lock.
    store_cached_audio_status(bridge, audio_status_snapshot(**engine));
  } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch)
    // The cache keeps the previous status; the next poll reads the engine.
  }
  engine.reset();
  if (!outcome) return fail(outcome.error());
  return OrderedJson(nullptr);
}

Status load_tracks(NativeAudioEngine& engine, const std::vector<TrackRequest>& tracks) {
  // The error is also stored in last_error, so the next snapshot shows phase "error".
  if (!engine.manager) {
    engine.last_error = kManagerNotInitializedText;
    return fail(kManagerNotInitializedText);
  }
  std::vector<std::string> summaries;
  std::vector<std::string> ids;
  for (const auto& track : tracks) {
    summaries.push_back(track_summary(track));
    ids.push_back(track.first);
  }
  log_native_audio(engine.log, "[audio_engine] load_tracks_start requested_tracks=" + debug_list(summaries));
  // Both lists hold every requested id, including ids with no paths and repeated ids.
  engine.requested_track_ids = ids;
  engine.loading_track_ids = ids;

  // The old sounds are stopped together in one block before the map is emptied.
  engine.manager->in_one_block([&] {
    for (auto& [id, sound] : engine.loaded_tracks) sound->stop(Tween::instant());
  });
  engine.loaded_tracks.clear();

  // New sounds gather here and replace the engine's map only once every track has been tried; a
  // failed track is simply absent.
  std::unordered_map<std::string, std::shared_ptr<PlaybackSound>> loaded;
  std::vector<std::string> errors;
  auto log_track_failure = [&engine](std::string_view what, const std::string& id, const std::string& joined,
                                     const std::string& error) {
    std::string line = "[audio_engine] Failed to ";
    line.append(what).append(" native track ").append(id).append(" paths=[").append(joined).append("]: ");
    line.append(error);
    log_native_audio(engine.log, line);
  };
  for (const auto& [id, paths] : tracks) {
    // A track with no paths is skipped without an error, but it stays among the requested ids.
    if (paths.empty()) {
      log_native_audio(engine.log, "[audio_engine] load_tracks_skip_empty track_id=" + id);
      continue;
    }
    const std::string joined = join(paths, " | ");
    for (const auto& path : paths) {
      std::string line = "[audio_engine] load_tracks_path track_id=";
      line.append(id).append(" path=").append(path);
      // Existence is only logged; loading goes ahead whatever it says.
      line.append(" exists=").append(path_exists(*engine.env, path) ? "true" : "false");
      log_native_audio(engine.log, line);
    }
    bool stitch_failed = false;
    auto data = open_track(*engine.manager, *engine.env, paths, stitch_failed);
    if (!data) {
      if (stitch_failed) {
        log_track_failure("stitch", id, joined, data.error());
        errors.push_back("failed to stitch track " + id + ": " + data.error());
      } else {
        log_track_failure("load", id, joined, data.error());
        errors.push_back("failed to load track " + id + ": " + data.error());
      }
      continue;
    }
    // Created paused at 0 s, so nothing is heard and no position moves
    // before the play command.
    StreamingSoundSettings settings;
    settings.start_paused = true;
    // This placeholder failure is always overwritten, either by play or by the catch.
    Result<std::shared_ptr<PlaybackSound>> handle = fail("");
    try {
      handle = engine.manager->play(std::move(*data), settings);
    } catch (const std::bad_alloc& e) {
      handle = fail(allocation_failure_text(e));
    }
    if (!handle) {
      log_track_failure("start", id, joined, handle.error());
      errors.push_back("failed to start track " + id + ": " + handle.error());
      continue;
    }
    // For a repeated id, the later sound wins.
    auto [it, inserted] = loaded.try_emplace(id, *handle);
    if (!inserted) {
      // A repeated id: the earlier sound could never be reached again, so it
      // is stopped instead of being left in the mix.
      it->second->stop(Tween::instant());
      it->second = *handle;
    }
  }
  engine.loaded_tracks = std::move(loaded);
  engine.loading_track_ids.clear();

  // Any failure fails the whole call and sets last_error, while the tracks that loaded stay
  // installed; for example "failed to load track a: x, failed to start track b: y".
  if (!errors.empty()) {
    const std::string text = join(errors, ", ");
    log_native_audio(engine.log, "[audio_engine] load_tracks_failed error=" + text);
    engine.last_error = text;
    return fail(text);
  }
  // A successful load clears an error left by an earlier command.
  engine.last_error.reset();
  log_native_audio(engine.log, "[audio_engine] load_tracks_ready loaded_track_ids=" + debug_list(sorted_ids(engine)));
  return ok();
}

Status play_tracks(NativeAudioEngine& engine) {
  if (engine.loaded_tracks.empty()) {
    // Recording the error makes the status report phase "error".
    engine.last_error = kNoTracksLoadedText;
    return fail(kNoTracksLoadedText);
  }
  if (engine.manager) {
    engine.manager->in_one_block([&] {
      for (auto& [id, sound] : engine.loaded_tracks) sound->resume(Tween::instant());
    });
  }
  engine.last_error.reset();
  log_native_audio(engine.log, "[audio_engine] play loaded_track_ids=" + debug_list(sorted_ids(engine)));
  return ok();
}

Status pause_tracks(NativeAudioEngine& engine) {
  if (engine.manager) {
    engine.manager->in_one_block([&] {
      for (auto& [id, sound] : engine.loaded_tracks) sound->pause(Tween::instant());
    });
  }
  log_native_audio(engine.log, "[audio_engine] pause");
  return ok();
}

Status seek_tracks(NativeAudioEngine& engine, double position_seconds) {
  // A negative or NaN position becomes 0, since NaN > 0 is false: -2.5 gives 0 and 12.25 stays
  // 12.25.
  const double position = position_seconds > 0 ? position_seconds : 0.0;
  if (engine.manager) {
    engine.manager->in_one_block([&] {
      for (auto& [id, sound] : engine.loaded_tracks) sound->seek_to(position);
    });
  }
  log_native_audio(engine.log, "[audio_engine] seek position_seconds=" + format_seconds(position));
  return ok();
}

Status set_track_volume(NativeAudioEngine& engine, const std::string& track_id, double volume) {
  auto it = engine.loaded_tracks.find(track_id);
  // An unknown id succeeds and changes nothing.
  if (it == engine.loaded_tracks.end()) return ok();
  it->second->set_volume(volume_to_db(volume), Tween::instant());
  return ok();
}

float volume_to_db(double volume) {
  // For example, 0.5 gives 20·log10(0.5) ≈ -6.02 dB and 2 gives about +6.02 dB; zero or below
  // gives kSilenceDb.
  if (volume <= 0) return kSilenceDb;
  // Values within rounding distance of 1 give exactly 0 dB.
  if (std::fabs(volume - 1.0) < DBL_EPSILON) return 0.0f;
  return static_cast<float>(20.0 * std::log10(volume));
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    // Reading unsigned bytes keeps bytes of 0x80 and above out of the control test, so they pass
    // through unchanged.
    for (unsigned char c : items[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  out += "]";
  return out;
}

std::string track_summary(const TrackRequest& track) {
  // For example, id "a" with paths x.wav and y.wav gives a:2:["x.wav", "y.wav"].
  return track.first + ":" + std::to_string(track.second.size()) + ":" + debug_list(track.second);
}

std::string format_seconds(double value) {
  // The largest doubles need over 300 digits in fixed notation, so 400 bytes hold any value; 1e20
  // gives "100000000000000000000".
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

}  // namespace marrowby::audio_engine
