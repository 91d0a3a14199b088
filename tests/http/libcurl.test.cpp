#include "http/libcurl.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "http/transfer.h"
#include "testkit/http_test_server.h"

namespace marrowby::http {
namespace {

using testkit::HttpTestServer;
using testkit::RecordedRequest;
using testkit::TestResponse;

using namespace std::chrono_literals;

TEST(LibcurlVersion, OlderThan785IsRefusedByName) {
  struct Case {
    unsigned int version_num;
    const char* dotted;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {0x075500, nullptr},     // 7.85.0, the first with the protocol options by name
      {0x075801, nullptr},     // 7.88.1, Debian 12's
      {0x080B00, nullptr},     // 8.11.0
      {0x075402, "7.84.2"},    // the last before
      {0x0754FF, "7.84.255"},  // no patch number makes up for the minor one
      {0x074C00, "7.76.0"},   {0x06FFFF, "6.255.255"}, {0x000000, "0.0.0"},
  };
  for (const Case& c : cases) {
    auto st = check_libcurl_version(c.version_num);
    if (c.dotted == nullptr) {
      EXPECT_TRUE(st) << std::hex << c.version_num << ": " << st.error();
      continue;
    }
    ASSERT_FALSE(st) << c.dotted;
    EXPECT_EQ(st.error(), std::string("Failed to load libcurl: libcurl ") + c.dotted +
                              " is older than 7.85.0, the first that can hold a request and its redirects to the "
                              "protocols it allows");
  }
}

// The table a test hands to stream_through: the loaded libcurl's, with
// curl_easy_setopt answering `refused_code` for `refused_option` and passing
// every other option on.
struct RefusingSetopt {
  static inline decltype(&::curl_easy_setopt) real = nullptr;
  static inline CURLoption refused_option = CURLOPT_LASTENTRY;  // never set by the client
  static inline CURLcode refused_code = CURLE_OK;

  static CURLcode setopt(CURL* curl, CURLoption option, ...) {
    va_list args;
    va_start(args, option);
    CURLcode code = CURLE_OK;
    if (option == refused_option) {
      code = refused_code;
    } else if (option < CURLOPTTYPE_OBJECTPOINT) {
      code = real(curl, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
      code = real(curl, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
      code = real(curl, option, va_arg(args, curl_write_callback));  // the client's only kind of callback
    } else {
      code = real(curl, option, va_arg(args, curl_off_t));
    }
    va_end(args);
    return code;
  }

  static Libcurl table() {
    auto loaded = libcurl();
    EXPECT_TRUE(loaded) << loaded.error();
    Libcurl lib = **loaded;
    real = lib.easy_setopt;
    lib.easy_setopt = &setopt;
    return lib;
  }
};

// A security option that libcurl refuses fails the request before a byte is
// sent, naming the option, instead of sending it without that setting.
TEST(LibcurlOptions, ARefusedOptionFailsTheRequestByName) {
  HttpTestServer server([](const RecordedRequest&) { return TestResponse::text(200, "sent"); });
  const Libcurl lib = RefusingSetopt::table();

  // Every option the client can set is set by one of these two requests.
  Request get = Request::get(server.url("/get"));
  get.follow_redirects = true;
  get.stall_timeout = 2s;
  Request post = Request::post(server.url("/post"), "body", "text/plain");
  post.address_rule = AddressRule::kHttpsOrLoopbackHttp;

  // Both go through when nothing is refused: the substitute passes options on.
  for (const Request* request : {&get, &post}) {
    auto r = stream_through(lib, *request, {});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
  }
  ASSERT_EQ(server.request_count(), 2u);

  struct Case {
    CURLoption option;
    const char* name;
    CURLcode code;
    const Request* request;
  };
  const std::vector<Case> cases = {
      {CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", CURLE_UNKNOWN_OPTION, &get},
      {CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", CURLE_UNSUPPORTED_PROTOCOL, &post},  // the https rule
      {CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", CURLE_UNKNOWN_OPTION, &get},
      {CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", CURLE_BAD_FUNCTION_ARGUMENT, &post},
      {CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", CURLE_NOT_BUILT_IN, &get},
      {CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", CURLE_BAD_FUNCTION_ARGUMENT, &get},
      {CURLOPT_NOPROXY, "CURLOPT_NOPROXY", CURLE_OUT_OF_MEMORY, &get},
      {CURLOPT_SUPPRESS_CONNECT_HEADERS, "CURLOPT_SUPPRESS_CONNECT_HEADERS", CURLE_UNKNOWN_OPTION, &get},
      {CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", CURLE_BAD_FUNCTION_ARGUMENT, &get},
      {CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", CURLE_BAD_FUNCTION_ARGUMENT, &post},
      {CURLOPT_LOW_SPEED_TIME, "CURLOPT_LOW_SPEED_TIME", CURLE_BAD_FUNCTION_ARGUMENT, &get},
      {CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", CURLE_BAD_FUNCTION_ARGUMENT, &get},
      {CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", CURLE_UNKNOWN_OPTION, &get},
      {CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", CURLE_OUT_OF_MEMORY, &post},
      {CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE", CURLE_BAD_FUNCTION_ARGUMENT, &post},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingSetopt::refused_option = c.option;
    RefusingSetopt::refused_code = c.code;
    auto r = stream_through(lib, *c.request, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::kOther);
    EXPECT_EQ(r.error().text,
              std::string("Failed to set the libcurl option ") + c.name + ": " + lib.easy_strerror(c.code));
  }
  RefusingSetopt::refused_option = CURLOPT_LASTENTRY;
  EXPECT_EQ(server.request_count(), 2u);  // none of them was sent
}

}  // namespace
}  // namespace marrowby::http
