// A stamped shared object for the loader's tests, whose initialisation
// leaves a mark in the environment: a module refused by its stamp must not
// have run any of its code.
#include <stdlib.h>

#include "platform/loadable_module.h"

MARROWBY_MODULE_STAMP("sample 1.0");

namespace {

[[gnu::constructor]] void mark_loaded() { ::setenv("LOADABLE_MODULE_STAMPED_RAN", "1", 1); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int loadable_module_stamped_value() { return 7; }
