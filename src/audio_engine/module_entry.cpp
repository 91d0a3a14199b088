// The audio module's one exported symbol (playback.h), and its stamp, which
// the loader reads before loading it; everything else in the module stays
// private to it.
#include "audio_engine/engine_backend.h"
#include "marrowby_build_id.h"
#include "platform/loadable_module.h"
#include "support/build_version.h"

// MARROWBY_MODULE_VERSION: the version this build of the module belongs to
// (marrowby_audio_module in CMakeLists.txt), the one its kBuildVersion holds.
MARROWBY_MODULE_STAMP(MARROWBY_MODULE_VERSION " " MARROWBY_BUILD_ID);

extern "C" __attribute__((visibility("default")))
const marrowby::audio_engine::AudioModuleEntry marrowby_audio_module_v1{marrowby::kBuildVersion.data(),
                                                                        &marrowby::audio_engine::engine_backend()};
