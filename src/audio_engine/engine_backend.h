#pragma once
// The playback engine of engine.h behind the interfaces of playback.h: what
// the audio module exports, and what a program that links the engine itself
// (its tests, the benchmarks) hands the player directly.
#include "audio_engine/playback.h"

namespace marrowby::audio_engine {

// The one back end over this engine; it lives as long as the program.
const AudioBackend& engine_backend();

}  // namespace marrowby::audio_engine
