/*
 * Loads the system's libcurl at most once per process and hands out its function table. load binds
 * every name in MARROWBY_LIBCURL_FUNCTIONS, checks the version, then runs curl_global_init.
 * libcurl() keeps whatever that produced, success or failure, in a function-local static.
 */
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
  const curl_version_info_data* info = functions.version_info(CURLVERSION_NOW);
  if (info == nullptr) return fail("Failed to load libcurl: it does not tell its version");
  // The version is checked before curl_global_init, so a libcurl that is too old is refused
  // without ever being set up.
  if (auto st = check_libcurl_version(info->version_num); !st) return fail(st.error());
  if (CURLcode code = functions.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return fail(std::string("Failed to set up libcurl: ") + functions.easy_strerror(code));
  return functions;
}

}  // namespace

Status check_libcurl_version(unsigned int version_num) {
  if (version_num >= kOldestLibcurlVersion) return ok();
  auto dotted = [](unsigned int v) {
    // Each byte of curl's 0xXXYYZZ number is one part: kOldestLibcurlVersion 0x075500 prints as
    // 7.85.0 (0x07, 0x55, 0x00).
    return std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
  };
  return fail("Failed to load libcurl: libcurl " + dotted(version_num) + " is older than " +
              dotted(kOldestLibcurlVersion) +
              ", the first that can hold a request and its redirects to the protocols it allows");
}

Result<const Libcurl*> libcurl() {
  // C++ initialises a function-local static once, and concurrent first callers wait for it. A
  // failed load is kept, so every later call fails with the same text and the load is never
  // retried.
  static const Result<Libcurl> loaded = load();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

}  // namespace marrowby::http
