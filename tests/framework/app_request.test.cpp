// Answers of the application origin: the host, the asset and its headers.
#include <gtest/gtest.h>

#include "framework/app_request.h"

using namespace marrowby;
using namespace marrowby::framework;

namespace {

// Two assets, one script hash, a policy and one extra header; each asset's third field is left
// empty.
AppContext sample_context() {
  AppContext c;
  c.assets.files = {{"/index.html", "<!doctype html><title>page</title>", ""}, {"/app.js", "run()", ""}};
  c.assets.global_hashes = {{CspHashKind::script, "'sha256-abc='"}};
  c.config.security.csp = "default-src 'self'; script-src 'self'";
  c.config.security.headers = {{"X-Content-Type-Options", "nosniff"}};
  return c;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(AppRequest, PagesCarryTheirTypeThePolicyAndTheConfiguredHeadersInOrder) {
  auto answer = answer_app_request(sample_context(), {"app://localhost/", "localhost", "/"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->mime, "text/html");
  EXPECT_EQ(answer->body, "<!doctype html><title>page</title>");
  // The page's policy is the configured one with the script hash appended to script-src, and
  // headers come as type, policy, then the configured ones.
  EXPECT_EQ(answer->headers,
            (Headers{{"Content-Type", "text/html"},
                     {"Content-Security-Policy", "default-src 'self'; script-src 'self' 'sha256-abc='"},
                     {"X-Content-Type-Options", "nosniff"}}));

  auto script = answer_app_request(sample_context(), {"app://localhost/app.js", "localhost", "/app.js"});
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(script->body, "run()");
  // A script answer carries no policy header, only its type and the configured headers.
  EXPECT_EQ(script->headers, (Headers{{"Content-Type", "text/javascript"}, {"X-Content-Type-Options", "nosniff"}}));
}

TEST(AppRequest, OnlyTheHostLocalhostIsServed) {
  // The host must be exactly localhost: empty, trailing dot, address, uppercase and other names
  // all fail, and the error quotes the full URI, query included.
  for (const char* host : {"", "localhost.", "127.0.0.1", "LOCALHOST", "evil"}) {
    const std::string uri = std::string("app://") + host + "/index.html?x=1";
    auto answer = answer_app_request(sample_context(), {uri, host, "/index.html"});
    ASSERT_FALSE(answer) << host;
    EXPECT_EQ(answer.error(), "no such page: " + uri);
  }
}

TEST(AppRequest, AMissingIndexIsNotFound) {
  AppContext empty;
  // With no assets at all, the error names the requested path.
  auto answer = answer_app_request(empty, {"app://localhost/x", "localhost", "/x"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "asset not found: /x");
}

}  // namespace
