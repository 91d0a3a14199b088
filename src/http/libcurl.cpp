#include "http/libcurl.h"

#include <string>

#include "platform/loadable_module.h"

namespace marrowby::http {
namespace {

Result<Libcurl> load() {
  auto library = platform::LoadableModule::load_system(platform::kHttpLibrary);
  if (!library) return fail("Failed to load libcurl: " + library.error());
  Libcurl functions;
#define MARROWBY_LIBCURL_BIND(name)                                      \
  if (auto bound = library->bind("curl_" #name, functions.name); !bound) \
    return fail("Failed to load libcurl: " + bound.error());
  MARROWBY_LIBCURL_FUNCTIONS(MARROWBY_LIBCURL_BIND)
#undef MARROWBY_LIBCURL_BIND
  if (CURLcode code = functions.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return fail(std::string("Failed to set up libcurl: ") + functions.easy_strerror(code));
  return functions;
}

}  // namespace

Result<const Libcurl*> libcurl() {
  static const Result<Libcurl> loaded = load();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

}  // namespace marrowby::http
