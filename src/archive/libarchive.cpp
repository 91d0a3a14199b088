/*
 * Loads the system's libarchive on first use and binds each function named by
 * MARROWBY_LIBARCHIVE_FUNCTIONS into a Libarchive table; the first name that cannot be bound stops
 * loading with an error.
 */
#include "archive/libarchive.h"

#include "platform/loadable_module.h"

namespace marrowby::archive {
namespace {

Result<Libarchive> load() {
  auto library = platform::LoadableModule::load_system(platform::kArchiveLibrary);
  if (!library) return fail("Failed to load libarchive: " + library.error());
  Libarchive functions;
#define MARROWBY_LIBARCHIVE_BIND(name)                                      \
  if (auto bound = library->bind("archive_" #name, functions.name); !bound) \
    return fail("Failed to load libarchive: " + bound.error());
  MARROWBY_LIBARCHIVE_FUNCTIONS(MARROWBY_LIBARCHIVE_BIND)
#undef MARROWBY_LIBARCHIVE_BIND
  return functions;
}

}  // namespace

Result<const Libarchive*> libarchive() {
  // A function-local static is initialised once, even with concurrent callers, so a failed load is
  // never retried.
  static const Result<Libarchive> loaded = load();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

}  // namespace marrowby::archive
