// The audio module's one exported symbol (playback.h); everything else in the
// module stays private to it.
#include "audio_engine/engine_backend.h"
#include "support/build_version.h"

extern "C" __attribute__((visibility("default")))
const marrowby::audio_engine::AudioModuleEntry marrowby_audio_module_v1{marrowby::kBuildVersion.data(),
                                                                        &marrowby::audio_engine::engine_backend()};
