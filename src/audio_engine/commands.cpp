/*
 * Turns the web UI's page commands for the native player into engine calls. Each handler fetches
 * the shared AudioEngineBridgeState from the app handle, reads and checks its own arguments, and
 * passes a call on the engine to run_engine_command. The one exception is audio_get_status, which
 * converts the current status to JSON without going through run_engine_command. audio_load_tracks
 * also logs the request and stores a "loading" status before handing off. register_audio_commands
 * adds all six handlers to the command table under the same framed-web-UI access level.
 */
#include "audio_engine/commands.h"

#include "audio_engine/bridge.h"
#include "audio_engine/native_audio_log.h"

namespace marrowby::audio_engine {

namespace {

std::string describe(const OrderedJson& v) { return json_type_description(v); }

// [[id, [path, …]], …], with the argument framework's wording for a value of
// the wrong shape.
Result<std::vector<TrackRequest>> decode_tracks(const OrderedJson& v) {
  if (!v.is_array()) return fail("invalid type: " + describe(v) + ", expected a sequence");
  std::vector<TrackRequest> tracks;
  for (const auto& item : v) {
    if (!item.is_array()) return fail("invalid type: " + describe(item) + ", expected a tuple of size 2");
    // Each entry must be exactly an id and a path list, so ["a"] fails with "invalid length 1,
    // expected a tuple of size 2".
    if (item.size() != 2) return fail("invalid length " + std::to_string(item.size()) + ", expected a tuple of size 2");
    if (!item[0].is_string()) return fail("invalid type: " + describe(item[0]) + ", expected a string");
    if (!item[1].is_array()) return fail("invalid type: " + describe(item[1]) + ", expected a sequence");
    // An id is written into every log line of its track and into every
    // status; one that no web UI would choose is refused before either.
    const auto& id = item[0].get_ref<const std::string&>();
    // The limit counts the UTF-8 bytes of the std::string, not its characters.
    if (id.size() > kMaxTrackIdBytes) {
      return fail("track id of " + std::to_string(id.size()) + " bytes is longer than " +
                  std::to_string(kMaxTrackIdBytes) + " bytes");
    }
    TrackRequest track{id, {}};
    // An empty path list is accepted, and paths keep the order the page sent.
    for (const auto& path : item[1]) {
      if (!path.is_string()) return fail("invalid type: " + describe(path) + ", expected a string");
      track.second.push_back(path.get<std::string>());
    }
    tracks.push_back(std::move(track));
  }
  return tracks;
}

Result<OrderedJson> audio_get_status(const framework::Args&, const framework::AppHandle& app) {
  auto bridge = app.state<AudioEngineBridgeState>();
  return audio_status_to_json(current_audio_status(*bridge));
}

Result<OrderedJson> audio_load_tracks(const framework::Args& args, const framework::AppHandle& app) {
  // A decode failure returns here, before anything is logged or stored, so a malformed request
  // leaves the cached status untouched.
  auto tracks = args.decode<std::vector<TrackRequest>>("tracks", decode_tracks);
  if (!tracks) return fail(tracks.error());
  auto bridge = app.state<AudioEngineBridgeState>();

  std::vector<std::string> summaries;
  std::vector<std::string> ids;
  // Both lists keep request order, and duplicate ids are passed on as given.
  for (const auto& track : *tracks) {
    summaries.push_back(track_summary(track));
    ids.push_back(track.first);
  }
  log_native_audio(bridge->log, "[audio_bridge] audio_load_tracks tracks=" + debug_list(summaries));

  // Cached before the engine is taken, so polls while this command waits for
  // the engine already read "loading".
  NativeAudioStatus loading;
  loading.phase = "loading";
  // For three tracks this reads "loading 0 of 3 track(s)".
  loading.message = "loading 0 of " + std::to_string(tracks->size()) + " track(s)";
  loading.requested_track_ids = ids;
  loading.loading_track_ids = ids;
  store_cached_audio_status(*bridge, std::move(loading));

  // The engine's result for load_tracks becomes this command's answer.
  return run_engine_command(*bridge, [&](NativeAudioEngine& engine) { return load_tracks(engine, *tracks); });
}

Result<OrderedJson> audio_play(const framework::Args&, const framework::AppHandle& app) {
  return run_engine_command(*app.state<AudioEngineBridgeState>(), play_tracks);
}

Result<OrderedJson> audio_pause(const framework::Args&, const framework::AppHandle& app) {
  return run_engine_command(*app.state<AudioEngineBridgeState>(), pause_tracks);
}

Result<OrderedJson> audio_seek(const framework::Args& args, const framework::AppHandle& app) {
  // The position is passed on unchecked, and any range handling is left to seek_tracks.
  auto position = args.number("positionSeconds");
  if (!position) return fail(position.error());
  return run_engine_command(*app.state<AudioEngineBridgeState>(),
                            [&](NativeAudioEngine& engine) { return seek_tracks(engine, *position); });
}

Result<OrderedJson> audio_set_track_volume(const framework::Args& args, const framework::AppHandle& app) {
  // trackId is read before volume, so a request missing both reports only the trackId error.
  auto track_id = args.text("trackId");
  if (!track_id) return fail(track_id.error());
  auto volume = args.number("volume");
  if (!volume) return fail(volume.error());
  return run_engine_command(*app.state<AudioEngineBridgeState>(),
                            [&](NativeAudioEngine& engine) { return set_track_volume(engine, *track_id, *volume); });
}

}  // namespace

void register_audio_commands(framework::CommandTable& table) {
  // Every command is added under kFramedWebUi, so none is open to a wider access level.
  table.add("audio_get_status", audio_get_status, framework::CommandAccess::kFramedWebUi);
  table.add("audio_load_tracks", audio_load_tracks, framework::CommandAccess::kFramedWebUi);
  table.add("audio_play", audio_play, framework::CommandAccess::kFramedWebUi);
  table.add("audio_pause", audio_pause, framework::CommandAccess::kFramedWebUi);
  table.add("audio_seek", audio_seek, framework::CommandAccess::kFramedWebUi);
  table.add("audio_set_track_volume", audio_set_track_volume, framework::CommandAccess::kFramedWebUi);
}

}  // namespace marrowby::audio_engine
