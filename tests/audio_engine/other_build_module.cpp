// Stand-ins for an audio module of another build (ANOTHER_VERSION) and for a
// shared object that is no audio module at all, for the loader's tests.
#include "audio_engine/playback.h"

#ifdef ANOTHER_VERSION
extern "C" __attribute__((visibility("default")))
const marrowby::audio_engine::AudioModuleEntry marrowby_audio_module_v1{"0.0.1", nullptr};
#else
extern "C" __attribute__((visibility("default"))) int not_an_audio_module() { return 0; }
#endif
