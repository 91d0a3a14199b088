// Stand-ins for the loader's tests, each stamped as audio modules are
// (module_entry.cpp) but for the variant named by its definition: a module of
// another version (ANOTHER_VERSION), one of another build of this version
// (ANOTHER_BUILD), one of this build that defines no entry (WITHOUT_ENTRY),
// and, with none, a shared object that is no audio module at all.
#include "audio_engine/playback.h"
#include "marrowby_build_id.h"
#include "platform/loadable_module.h"
#include "support/build_version.h"

#if defined(ANOTHER_VERSION)
MARROWBY_MODULE_STAMP("0.0.1 " MARROWBY_BUILD_ID);
extern "C" __attribute__((visibility("default")))
const marrowby::audio_engine::AudioModuleEntry marrowby_audio_module_v1{"0.0.1", nullptr};
#elif defined(ANOTHER_BUILD)
// Were it loaded, its entry would pass the version's check.
MARROWBY_MODULE_STAMP(MARROWBY_MODULE_VERSION " 0123456789abcdef");
extern "C" __attribute__((visibility("default")))
const marrowby::audio_engine::AudioModuleEntry marrowby_audio_module_v1{marrowby::kBuildVersion.data(), nullptr};
#elif defined(WITHOUT_ENTRY)
MARROWBY_MODULE_STAMP(MARROWBY_MODULE_VERSION " " MARROWBY_BUILD_ID);
extern "C" __attribute__((visibility("default"))) int not_an_audio_module() { return 0; }
#else
extern "C" __attribute__((visibility("default"))) int not_an_audio_module() { return 0; }
#endif
