#pragma once
// libcurl, loaded when the first request needs it rather than linked: most
// starts of the shell make no request before the window shows its page, and
// libcurl with the libraries it needs (OpenSSL, ssh, ldap, rtmp, ...) is a
// good part of what the loader does at every start.
#include <curl/curl.h>

#include "support/result.h"

namespace marrowby::http {

// The functions of libcurl that the client calls, each under the name it has
// in libcurl less the "curl_" prefix.
#define MARROWBY_LIBCURL_FUNCTIONS(X) \
  X(global_init)                      \
  X(easy_init)                        \
  X(easy_setopt)                      \
  X(easy_perform)                     \
  X(easy_getinfo)                     \
  X(easy_cleanup)                     \
  X(easy_strerror)                    \
  X(slist_append)                     \
  X(slist_free_all)                   \
  X(url)                              \
  X(url_set)                          \
  X(url_get)                          \
  X(url_cleanup)                      \
  X(free)                             \
  X(version_info)

struct Libcurl {
#define MARROWBY_LIBCURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  MARROWBY_LIBCURL_FUNCTIONS(MARROWBY_LIBCURL_MEMBER)
#undef MARROWBY_LIBCURL_MEMBER
};

// The oldest libcurl the client works with: 7.85.0, the first that takes
// the protocols a request and its redirects may use by name
// (CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR). Every other option
// and function the client uses is older.
inline constexpr unsigned int kOldestLibcurlVersion = 0x075500;

// Whether a libcurl reporting `version_num` (curl_version_info's
// 0xXXYYZZ) is recent enough. Error: "Failed to load libcurl: libcurl
// <x.y.z> is older than 7.85.0, the first that can hold a request and its
// redirects to the protocols it allows".
Status check_libcurl_version(unsigned int version_num);

// The system's libcurl, loaded, checked and set up (curl_global_init) by the
// first call in the process; every later call answers the same. Any thread
// may call it: the first call runs once, and callers at the same time wait
// for it. It is never undone: a global clean-up under a request still
// running would crash. Error, every time once it failed: "Failed to load
// libcurl: <the loader's reason>", or "... <library> does not define
// curl_<name>", or check_libcurl_version's refusal, or "Failed to set up
// libcurl: <curl's text>". A libcurl that is too old is never set up.
Result<const Libcurl*> libcurl();

}  // namespace marrowby::http
