#include "issue_reporting/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace marrowby::issue_reporting {
namespace {

struct Case {
  std::string input;
  std::size_t max;
  std::string expected;
};

void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(redact_issue_text(c.input, c.max), c.expected) << "input: [" << c.input << "] max " << c.max;
}

TEST(Redact, WorkedExamples) {
  expect_all({
      {"GET http://127.0.0.1:8781/health failed", 2000, "GET <local_url>:8781/health failed"},
      {"open file:///C:/Users/musician/Music/a.wav now", 2000, "open <file_url>:///<path> now"},
      {"Failed to read C:\\Users\\musician\\AppData\\x.json: denied", 2000, "Failed to read <path> denied"},
      {"config at /home/musician/.cfg and /tmp/x", 2000, "config at <path> and <path>"},
      {"see /home/musician is here", 2000, "see <path>"},
      {"x=/Users/musician/y", 2000, "x=/Users/<user>/y"},
      {R"({"path":"C:\\Users\\musician\\x"})", 2000, R"({"path":"C:\\Users\\<user>\\x"})"},
      {R"(set jam="my song" then jam="other")", 2000, R"(set jam="<redacted>" then jam="other")"},
      {"smb:///share/x", 2000, "smb:///<path>"},
      {"scheme:///", 2000, "scheme:///"},
      {"file://host/share", 2000, "<file_url>://host/share"},
      {"  a\n\tb  ", 2000, "a b"},
      {"abcdef", 3, "abc\xE2\x80\xA6(truncated)"},
      {"abc", 3, "abc"},
      {"GET http://127.0.0.1:8781/health failed", 0, ""},
  });
}

TEST(Redact, EdgeCases) {
  expect_all({
      {"", 0, ""},
      {"", 5, ""},
      {"", 2000, ""},
      {"http://127.0.0.10", 2000, "<local_url>0"},
      {"https://localhost:3001/x and http://localhost", 2000, "<local_url>:3001/x and <local_url>"},
      {"HTTP://127.0.0.1", 2000, "HTTP://127.0.0.1"},
      {"http://[::1]:8781/ http://0.0.0.0:1/", 2000, "http://[::1]:8781/ http://0.0.0.0:1/"},
      {"a / b", 2000, "a / b"},
      {"C: drive", 2000, "C: drive"},
      {"C:\\ and d:/", 2000, "<path> and <path>"},
      {"\\\\server\\share\\x", 2000, "\\\\server\\share\\x"},
      {"key=/etc/passwd '/etc/x'", 2000, "key=/etc/passwd '/etc/x'"},
      {"key=/home/musician/x", 2000, "key=/home/<user>/x"},
      {"D:\\Users\\musician\\x", 2000, "<path>"},
      {"cd /home/", 2000, "cd <path>"},
      {"user /Users/ann/a /Users/bob/b", 2000, "user <path> <path>"},
      {"jam=\"open", 2000, "jam=\"open"},
      {"jam=\"\"", 2000, "jam=\"<redacted>\""},
      {"jam: 'x' jam:\"y\" jam: \"z\" jam='w'", 2000,
       "jam: '<redacted>' jam:\"<redacted>\" jam: \"<redacted>\" jam='<redacted>'"},
      {"token jam=\"a\" in myjam=\"b\"", 2000, "token jam=\"<redacted>\" in myjam=\"b\""},
      {"xjam=\"b\"", 2000, "xjam=\"<redacted>\""},
      // Characters outside the Basic Multilingual Plane count once; the cut
      // never splits one.
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2,
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xE2\x80\xA6(truncated)"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xC3\xA9"},
      // Unicode white space separates tokens; U+200B and U+001F do not.
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c\xE2\x80\x8B"
       "d\x1F"
       "e",
       2000,
       "a b c\xE2\x80\x8B"
       "d\x1F"
       "e"},
      {"   \n\t ", 2000, ""},
      // The cut falls after masking, so a mask may be cut.
      {"see /tmp/x", 6, "see <p\xE2\x80\xA6(truncated)"},
  });
}

TEST(Redact, SecretsInUrlsNeverSurvive) {
  expect_all({
      {"dsn https://0123456789abcdef0123456789abcdef@o1.ingest.example/42 refused", 2000,
       "dsn https://<redacted>@o1.ingest.example/42 refused"},
      {"proxy http://user:pa55@proxy.example:8080 down", 2000, "proxy http://<redacted>@proxy.example:8080 down"},
      {"GET https://cdn.example/p.tar?token=abc123&part=2 failed", 2000,
       "GET https://cdn.example/p.tar?token=<redacted>&part=2 failed"},
      {"https://h.example/api/1/envelope/?sentry_key=k3y&sentry_client=marrowby-desktop/0.2.9", 2000,
       "https://h.example/api/1/envelope/?sentry_key=<redacted>&sentry_client=marrowby-desktop/0.2.9"},
      {"https://s3.example/o?X-Amz-Signature=deadbeef&Access_Token=t0k#access_token=z", 2000,
       "https://s3.example/o?X-Amz-Signature=<redacted>&Access_Token=<redacted>#access_token=<redacted>"},
      {"http://127.0.0.1:8781/x?api_key=s", 2000, "<local_url>:8781/x?api_key=<redacted>"},
      {"no secret: https://example.com/a@b?page=1&monkey=2", 2000,
       "no secret: https://example.com/a@b?page=1&monkey=2"},
      {"mail user@example.com", 2000, "mail user@example.com"},
  });
}

TEST(Redact, UserSegmentRule) {
  EXPECT_EQ(redact_user_paths("cd /home/", "/home/", "/"), "cd /home/<user>");
  EXPECT_EQ(redact_user_paths("/home//x", "/home/", "/"), "/home/<user>/x");
  EXPECT_EQ(redact_user_paths("/home/a b/c /home/d", "/home/", "/"), "/home/<user>/c /home/<user>");
  EXPECT_EQ(redact_user_paths("C:\\Users\\ann\\x", "C:\\Users\\", "\\"), "C:\\Users\\<user>\\x");
  // The search resumes behind the separator, so an overlapping marker is not seen.
  EXPECT_EQ(redact_user_paths("/home/a/home/b/c", "/home/", "/"), "/home/<user>/home/b/c");
  EXPECT_EQ(redact_user_paths("/Users/x/Users/y", "/Users/", "/"), "/Users/<user>/Users/y");
}

TEST(Redact, InvalidUtf8IsMadeValid) {
  std::string out = redact_issue_text("bad \xC3\x28 byte", 2000);
  EXPECT_EQ(out, "bad \xEF\xBF\xBD( byte");
}

}  // namespace
}  // namespace marrowby::issue_reporting
