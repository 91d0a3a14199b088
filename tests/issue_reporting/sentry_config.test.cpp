#include "issue_reporting_sentry/sentry_config.h"

#include <gtest/gtest.h>

#include "issue_reporting_sentry/url.h"
#include "platform/platform.h"
#include "testkit/fake_env.h"

namespace marrowby::issue_reporting_sentry {
namespace {

const std::string kClient = "&sentry_client=marrowby-desktop/0.2.9";

// The tracker's variables come from a door of the test's own, which starts
// without any.
class SentryConfigTest : public ::testing::Test {
 protected:
  testkit::FakeEnv& env() { return env_; }

 private:
  testkit::FakeEnv env_;
};

TEST_F(SentryConfigTest, AddressParsing) {
  struct Case {
    std::string text;
    std::optional<SentryDsn> expected;
  };
  const std::vector<Case> cases = {
      {"https://abc@o1.ingest.quillmark.app/42",
       SentryDsn{"abc", "o1.ingest.quillmark.app", std::nullopt, "42", "https"}},
      {" \n\thttps://abc@h.quillmark.app/42\r\n ", SentryDsn{"abc", "h.quillmark.app", std::nullopt, "42", "https"}},
      {"HTTPS://Key@Host.Quillmark.App:9000/a/b", SentryDsn{"Key", "host.quillmark.app", 9000, "a", "https"}},
      {"http://k:secret@127.0.0.1:8080//42/", SentryDsn{"k", "127.0.0.1", 8080, "42", "http"}},
      {"https://k@h.quillmark.app:443/42", SentryDsn{"k", "h.quillmark.app", std::nullopt, "42", "https"}},
      {"https://k@h.quillmark.app/42?x=1#f", SentryDsn{"k", "h.quillmark.app", std::nullopt, "42", "https"}},
      {"https://a%20b@h.quillmark.app/42", SentryDsn{"a%20b", "h.quillmark.app", std::nullopt, "42", "https"}},
      {"https://a b@h.quillmark.app/42", SentryDsn{"a%20b", "h.quillmark.app", std::nullopt, "42", "https"}},
      {"https:\\\\k@h.quillmark.app\\7", SentryDsn{"k", "h.quillmark.app", std::nullopt, "7", "https"}},
      {"http://k@[::1]:9/42", SentryDsn{"k", "[::1]", 9, "42", "http"}},
      {"http://k@0x7f.1/42", SentryDsn{"k", "127.0.0.1", std::nullopt, "42", "http"}},
      {"https://k@h.quillmark.app/x/../42", SentryDsn{"k", "h.quillmark.app", std::nullopt, "42", "https"}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ftp://k@h.quillmark.app/42", std::nullopt},
      {"https://h.quillmark.app/42", std::nullopt},
      {"https://:pw@h.quillmark.app/42", std::nullopt},
      {"https://k@/42", std::nullopt},
      {"https://k@h.quillmark.app/", std::nullopt},
      {"https://k@h.quillmark.app", std::nullopt},
      {"https://k@h.quillmark.app:99999/42", std::nullopt},
      {"https://k@h.quillmark.app:12ab/42", std::nullopt},
      {"https://k@h ex.quillmark.app/42", std::nullopt},
      {"https://k@256.0.0.1/42", std::nullopt},
      {"k@h.quillmark.app/42", std::nullopt},
      {"not a url", std::nullopt},
      // Reserved names never reach a tracker; loopback does.
      {"https://0123456789abcdef0123456789abcdef@ingest.issues-tracker.example.invalid/0000000000000001", std::nullopt},
      {"https://k@invalid/42", std::nullopt},
      {"https://k@tracker.example/42", std::nullopt},
      {"https://k@tracker.test/42", std::nullopt},
      {"http://k@tracker.localhost:9000/42", std::nullopt},
      {"https://k@example.com/42", std::nullopt},
      {"https://k@o1.ingest.example.net/42", std::nullopt},
      {"https://k@EXAMPLE.ORG./42", std::nullopt},
      {"http://k@localhost:9000/42", SentryDsn{"k", "localhost", 9000, "42", "http"}},
      {"https://k@myexample.com/42", SentryDsn{"k", "myexample.com", std::nullopt, "42", "https"}},
      {"https://k@example.com.au/42", SentryDsn{"k", "example.com.au", std::nullopt, "42", "https"}},
      {"https://k@test.quillmark.app/42", SentryDsn{"k", "test.quillmark.app", std::nullopt, "42", "https"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sentry_dsn(c.text), c.expected) << "[" << c.text << "]";
}

TEST_F(SentryConfigTest, UrlHostForms) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"http://[2001:DB8:0:0:0:0:0:1]/", "[2001:db8::1]"},
      {"http://[0:0:1:0:0:0:0:0]/", "[0:0:1::]"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://EXAMPLE.com./", "example.com."},
  };
  for (const auto& c : cases) {
    auto u = parse_http_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
  }
  // A label beginning "xn--" would need IDNA to be checked, like a host with
  // non-ASCII characters.
  for (const char* bad : {"http://[1::2::3]/", "http://[12345::]/", "http://1.2.3.4.5/", "http://é.example/",
                          "http://a.b.c.xn--pokxncvks", "http://xn--nxasmq6b.com/", "http://a.XN--b.com/",
                          "http://a.xn%2D%2Db.com/", "http://xn--/"})
    EXPECT_FALSE(parse_http_url(bad)) << bad;
  for (const char* fine : {"http://xn-a.com/", "http://axn--b.com/", "http://a-xn--b.com/"})
    EXPECT_TRUE(parse_http_url(fine)) << fine;
}

TEST_F(SentryConfigTest, ConfigurationFromTheEnvironment) {
  env().set_var("MARROWBY_SENTRY_DSN", "HTTPS://key@host.quillmark.app:9000/a/b");
  auto c = load_sentry_config(env());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->envelope_url, "https://host.quillmark.app:9000/api/a/envelope/?sentry_key=key" + kClient);
  EXPECT_EQ(c->environment, "production");
  EXPECT_EQ(c->tags, (std::map<std::string, std::string>{{"arch", std::string(platform::kArchName)},
                                                         {"platform", std::string(platform::kPlatformName)}}));

  env().set_var("MARROWBY_SENTRY_DSN", "https://key@host.quillmark.app/42");
  EXPECT_EQ(load_sentry_config(env())->envelope_url,
            "https://host.quillmark.app/api/42/envelope/?sentry_key=key" + kClient);

  struct Env {
    std::string value;
    std::string expected;
  };
  const std::vector<Env> environments = {
      {"staging", "staging"},
      {"   ", "production"},
      {"", "production"},
      {"  my\n env ", "my env"},
      {std::string(70, 'e'), std::string(64, 'e') + "\xE2\x80\xA6(truncated)"},
      {"at /home/ann/x", "at <path>"},
      {"bad \xFF", "production"},
  };
  for (const auto& e : environments) {
    env().set_var("MARROWBY_SENTRY_ENVIRONMENT", e.value);
    EXPECT_EQ(load_sentry_config(env())->environment, e.expected) << e.value;
  }
}

const char* kNotConfiguredJson =
    R"({"consent_enabled":true,"reporter_active":false,"status":"not_configured","message":"Remote issue reporting is not configured: invalid Sentry DSN."})";

TEST_F(SentryConfigTest, CompiledAddressIsUsedWhenTheVariableIsUnset) {
  auto c = load_sentry_config(env());  // MARROWBY_SENTRY_DSN is unset here
  if (!parse_sentry_dsn(compiled_sentry_dsn())) {
    // No address, or the placeholder of a development build.
    EXPECT_FALSE(c);
    EXPECT_EQ(dump_compact(issue_reporting_status_to_json(issue_reporting_status(env(), true))), kNotConfiguredJson);
    EXPECT_NE(dynamic_cast<NoopReporter*>(make_issue_reporter(env()).get()), nullptr);
    return;
  }
  auto dsn = parse_sentry_dsn(compiled_sentry_dsn());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->envelope_url.starts_with(dsn->scheme + "://" + dsn->host)) << c->envelope_url;
  EXPECT_NE(c->envelope_url.find("/api/" + dsn->project_id + "/envelope/?sentry_key=" + dsn->public_key + kClient),
            std::string::npos)
      << c->envelope_url;
  EXPECT_EQ(
      dump_compact(issue_reporting_status_to_json(issue_reporting_status(env(), true))),
      R"({"consent_enabled":true,"reporter_active":true,"status":"active","message":"Remote issue reporting is active. Environment: production.","environment":"production"})");
}

// The user must not be told that reports go out when every delivery would
// fail: an address on a reserved domain is no tracker.
TEST_F(SentryConfigTest, PlaceholderAddressReadsAsNotConfigured) {
  for (const char* placeholder :
       {"https://0123456789abcdef0123456789abcdef@ingest.issues-tracker.example.invalid/0000000000000001",
        "https://key@o1.ingest.example.com/42", "http://key@tracker.localhost:9000/42"}) {
    env().set_var("MARROWBY_SENTRY_DSN", placeholder);
    EXPECT_EQ(dump_compact(issue_reporting_status_to_json(issue_reporting_status(env(), true))), kNotConfiguredJson)
        << placeholder;
    EXPECT_FALSE(load_sentry_config(env())) << placeholder;
    EXPECT_NE(dynamic_cast<NoopReporter*>(make_issue_reporter(env()).get()), nullptr) << placeholder;
  }
}

TEST_F(SentryConfigTest, StatusCodesAndTheirJson) {
  env().set_var("MARROWBY_SENTRY_DSN", "https://key@host.quillmark.app/42");
  auto active = issue_reporting_status(env(), true);
  EXPECT_EQ(
      dump_compact(issue_reporting_status_to_json(active)),
      R"({"consent_enabled":true,"reporter_active":true,"status":"active","message":"Remote issue reporting is active. Environment: production.","environment":"production"})");

  env().set_var("MARROWBY_SENTRY_ENVIRONMENT", "beta");
  EXPECT_EQ(issue_reporting_status(env(), true).message, "Remote issue reporting is active. Environment: beta.");
  EXPECT_EQ(issue_reporting_status(env(), true).environment, "beta");

  for (const char* blank : {"", "   ", "\n"}) {
    env().set_var("MARROWBY_SENTRY_DSN", blank);
    auto s = issue_reporting_status(env(), true);
    EXPECT_EQ(
        dump_compact(issue_reporting_status_to_json(s)),
        R"({"consent_enabled":true,"reporter_active":false,"status":"not_configured","message":"Remote issue reporting is not configured: invalid Sentry DSN."})");
    EXPECT_FALSE(load_sentry_config(env()));
    EXPECT_NE(dynamic_cast<NoopReporter*>(make_issue_reporter(env()).get()), nullptr);
  }

  for (const char* address : {"https://key@host.quillmark.app/42", ""}) {
    env().set_var("MARROWBY_SENTRY_DSN", address);
    auto off = issue_reporting_status(env(), false);
    EXPECT_EQ(
        dump_compact(issue_reporting_status_to_json(off)),
        R"({"consent_enabled":false,"reporter_active":false,"status":"consent_disabled","message":"Optional issue reporting is disabled by user consent."})");
  }

  env().set_var("MARROWBY_SENTRY_DSN", "https://key@host.quillmark.app/42");
  auto reporter = make_issue_reporter(env());
  auto* sentry = dynamic_cast<SentryReporter*>(reporter.get());
  ASSERT_NE(sentry, nullptr);
  EXPECT_EQ(sentry->config().envelope_url, "https://host.quillmark.app/api/42/envelope/?sentry_key=key" + kClient);
}

TEST_F(SentryConfigTest, VariablesAreReadAgainAtEveryCall) {
  const bool compiled_is_valid = parse_sentry_dsn(compiled_sentry_dsn()).has_value();
  env().set_var("MARROWBY_SENTRY_DSN", "https://key@host.quillmark.app/42");
  env().set_var("MARROWBY_SENTRY_ENVIRONMENT", "beta");
  EXPECT_EQ(issue_reporting_status(env(), true).environment, "beta");
  env().unset_var("MARROWBY_SENTRY_ENVIRONMENT");
  EXPECT_EQ(issue_reporting_status(env(), true).environment, "production");
  env().unset_var("MARROWBY_SENTRY_DSN");
  EXPECT_EQ(issue_reporting_status(env(), true).reporter_active, compiled_is_valid);
  EXPECT_EQ(load_sentry_config(env()).has_value(), compiled_is_valid);
}

TEST_F(SentryConfigTest, AddressThatIsNotUtf8CountsAsUnset) {
  auto unset = load_sentry_config(env());
  env().set_var("MARROWBY_SENTRY_DSN", "https://k\xFF@host.quillmark.app/42");
  auto c = load_sentry_config(env());
  ASSERT_EQ(c.has_value(), unset.has_value());
  if (c) {
    EXPECT_EQ(c->envelope_url, unset->envelope_url);
  }
}

}  // namespace
}  // namespace marrowby::issue_reporting_sentry
