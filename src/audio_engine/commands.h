#pragma once
// The page commands of the native player: audio_get_status,
// audio_load_tracks, audio_play, audio_pause, audio_seek and
// audio_set_track_volume. Each finds the AudioEngineBridgeState registered
// among the application's shared states.
#include "framework/command.h"

namespace marrowby::audio_engine {

void register_audio_commands(framework::CommandTable& table);

}  // namespace marrowby::audio_engine
