// The capability gate and the opener's URL scope.
#include <gtest/gtest.h>

#include "framework/gate.h"

using namespace marrowby;
using namespace marrowby::framework;

namespace {

// One allow entry, for "start_services" only; the window strings are label patterns, and local
// defaults to true.
ResolvedCapability capability_with(std::vector<std::string> windows, bool local = true) {
  ResolvedCapability c;
  GrantEntry e;
  e.local = local;
  e.windows = std::move(windows);
  c.allowed["start_services"] = {e};
  return c;
}

TEST(Gate, GrantsOnlyLocalCallsFromAMatchingWindow) {
  struct Case {
    std::vector<std::string> windows;
    bool entry_local;
    CallOrigin origin;
    std::string key;
    bool allowed;
  };
  // Traced: a grant needs the origin flag, a label matching a pattern exactly or by glob ('*' any
  // run, '?' one character), an entry marked local and the exact key; an empty window list grants
  // nothing.
  const Case cases[] = {
      {{"main"}, true, {"main", true}, "start_services", true},
      {{"main"}, true, {"main", false}, "start_services", false},  // framed or unproven caller
      {{"main"}, true, {"Main", true}, "start_services", false},   // labels match exactly
      {{"main"}, true, {"main2", true}, "start_services", false},
      {{"ma*"}, true, {"main2", true}, "start_services", true},
      {{"m?in"}, true, {"main", true}, "start_services", true},
      {{"*"}, true, {"anything", true}, "start_services", true},
      {{}, true, {"main", true}, "start_services", false},
      {{"main"}, false, {"main", true}, "start_services", false},  // remote-only entry
      {{"main"}, true, {"main", true}, "Start_services", false},
      {{"main"}, true, {"main", true}, "stop_services", false},
  };
  for (const auto& c : cases) {
    auto cap = capability_with(c.windows, c.entry_local);
    auto status = check_grant(cap, c.key, c.origin);
    EXPECT_EQ(static_cast<bool>(status), c.allowed) << c.key << " from " << c.origin.window_label;
    if (!status) {
      // Every refusal carries the same text, naming the requested key.
      EXPECT_EQ(status.error(), "Command " + c.key + " not allowed by ACL");
    }
  }
}

TEST(Gate, ADenyEntryWinsOverAGrant) {
  auto cap = capability_with({"main"});
  GrantEntry deny;
  deny.windows = {"main"};
  // A deny entry matching "main" refuses the call even though an identical grant exists.
  cap.denied["start_services"] = {deny};
  EXPECT_FALSE(check_grant(cap, "start_services", {"main", true}));
}

TEST(Gate, GlobMatching) {
  EXPECT_TRUE(glob_match("mailto:*", "mailto:someone@example.com"));
  // '*' also matches an empty run, so the bare prefix matches; an empty pattern matches only empty
  // text.
  EXPECT_TRUE(glob_match("https://*", "https://"));
  EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(glob_match("a*b*c", "aXXbYY"));
  EXPECT_FALSE(glob_match("https://*", "http://x"));
  EXPECT_TRUE(glob_match("", ""));
  EXPECT_FALSE(glob_match("", "x"));
}

TEST(OpenerScope, AdmitsOnlyTheConfiguredSchemes) {
  UrlScope scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  struct Case {
    const char* url;
    bool inside;
  };
  // The scheme is compared without regard to case ("HTTPS"); "https:example.com" lacks the "//"
  // the pattern requires; empty text and plain paths are outside.
  const Case cases[] = {
      {"https://example.com/help", true},
      {"HTTPS://example.com/help", true},
      {"http://127.0.0.1:3001", true},
      {"mailto:support@example.com", true},
      {"tel:+441234", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https:example.com", false},
      {"ftp://example.com", false},
      {"", false},
      {"/home/user/file.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_in_scope(scope, c.url), c.inside) << c.url;

  // Deny patterns are checked as well as allow patterns, so a URL matching both is refused.
  scope.deny = {"https://blocked.example/*"};
  EXPECT_FALSE(url_in_scope(scope, "https://blocked.example/x"));
  EXPECT_TRUE(url_in_scope(scope, "https://fine.example/x"));
}

}  // namespace
