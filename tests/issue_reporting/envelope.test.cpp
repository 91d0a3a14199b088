/*
 * Tests how issue events become tracker envelopes: event ids, the three-line envelope, tag
 * precedence, extras, breadcrumbs and output redaction. An event id is a 32-digit lowercase hex
 * digest of "seconds:kind:version", with a ":n" suffix for later events of the same kind in the
 * same second. The helpers tracker(), runtime() and event() build one fixed config and build
 * events through build_issue_event, so each test changes only what it checks. Some tests set event
 * fields directly, skipping build_issue_event, to see what the envelope code does on its own.
 */
#include "issue_reporting_sentry/envelope.h"

#include <gtest/gtest.h>

#include "issue_reporting/builders.h"
#include "platform/platform.h"

#include "test_env.h"

namespace marrowby::issue_reporting_sentry {
namespace {

using namespace issue_reporting;

// The config's "platform" tag is "linux", but TagPrecedence shows that an event's own "platform"
// tag replaces it.
SentryConfig tracker() {
  SentryConfig c;
  c.envelope_url = "http://127.0.0.1:9/api/42/envelope/?sentry_key=k&sentry_client=marrowby-desktop/0.2.9";
  c.environment = "production";
  c.tags = {{"arch", "x86_64"}, {"platform", "linux"}};
  return c;
}

// The optional payload version becomes the "payload_version" tag and replaces any such tag the
// event carries.
RuntimeMetadata runtime(std::optional<std::string> payload = std::nullopt) {
  return RuntimeMetadata{"0.2.9", std::move(payload), "linux", "x86_64", {{"beat_this", false}}};
}

// Severity is always error and no KPIs are passed; tests that need other values set the fields on
// the returned event.
IssueEvent event(std::uint64_t t, IssueEventKind kind, std::string message = "m", TextMap tags = {},
                 std::optional<std::string> detail = std::nullopt, std::vector<IssueBreadcrumb> crumbs = {},
                 std::optional<std::string> payload = std::nullopt) {
  return build_issue_event(t, IssueSeverity::error, std::move(kind), std::move(message), std::move(detail),
                           std::move(tags), runtime(std::move(payload)), std::move(crumbs), std::nullopt);
}

using testing_env::lines_of;

TEST(EventId, WorkedExampleAndKindNames) {
  // The digest input joins the unix seconds, the kind name and the shell version with colons; the
  // first event of a kind in a second gets this digest unchanged as its id.
  EXPECT_EQ(sha256_hex32("1700000000:service_failure:0.2.9"), "e7ca70955f5241066301697237fe0b09");
  IssueEvent e = event(1700000000, ServiceFailure{"web", 1, false});
  EXPECT_EQ(issue_event_base_id(e), "e7ca70955f5241066301697237fe0b09");
  EXPECT_EQ(issue_event_id(e), "e7ca70955f5241066301697237fe0b09");
  EXPECT_EQ(issue_event_id(e), "e7ca70955f5241066301697237fe0b09");  // the same event keeps it

  EXPECT_EQ(issue_event_kind_name(StartupFailure{}), "startup_failure");
  EXPECT_EQ(issue_event_kind_name(ServiceFailure{}), "service_failure");
  EXPECT_EQ(issue_event_kind_name(UpdateFailure{}), "update_failure");
  EXPECT_EQ(issue_event_kind_name(Crash{}), "crash");
  EXPECT_EQ(issue_event_kind_name(ManualSupportReport{}), "manual_support_report");
}

// Ids are handed out in the order they are first asked for: web asks first and gets the plain
// digest, so analysis, of the same kind in the same second, is hashed with ":1" appended. Asking
// again returns the id already given.
TEST(EventId, TwoEventsOfOneKindInOneSecondGetDistinctIds) {
  IssueEvent web = event(1700000100, ServiceFailure{"web", 1, false}, "Service 'web' exited unexpectedly (code=1).");
  IssueEvent api =
      event(1700000100, ServiceFailure{"analysis", 1, false}, "Service 'analysis' exited unexpectedly (code=1).");
  IssueEvent other_second = event(1700000101, ServiceFailure{"web", 1, false});
  std::string first = issue_event_id(web);
  std::string second = issue_event_id(api);
  EXPECT_EQ(first, sha256_hex32("1700000100:service_failure:0.2.9"));
  EXPECT_EQ(second, sha256_hex32("1700000100:service_failure:0.2.9:1"));
  EXPECT_NE(first, second);
  EXPECT_EQ(issue_event_id(web), first);
  EXPECT_EQ(issue_event_id(api), second);
  // A new second starts again without a suffix.
  EXPECT_EQ(issue_event_id(other_second), sha256_hex32("1700000101:service_failure:0.2.9"));
  for (const auto& id : {first, second}) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// The envelope is a header line naming the event id, an item header of type event, and the event
// object with its keys in sorted order, each line ending in a line feed. Config tags, event tags,
// event_kind and shell_version are merged into one sorted tag map.
TEST(Envelope, ThreeLinesWithHeaderItemAndSortedEvent) {
  IssueEvent e = event(1700000200, ServiceFailure{"web", 1, false}, "Service 'web' exited unexpectedly (code=1).",
                       {{"service", "web"}, {"exit_code", "1"}, {"was_busy", "false"}});
  auto envelope = build_sentry_envelope(tracker(), e);
  EXPECT_EQ(envelope.event_id, issue_event_id(e));
  ASSERT_TRUE(envelope.bytes.ends_with("\n"));
  auto lines = lines_of(envelope.bytes);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"event_id":")" + envelope.event_id + R"("})");
  EXPECT_EQ(lines[1], R"({"type":"event"})");
  EXPECT_EQ(lines[2],
            R"({"breadcrumbs":{"values":[]},"environment":"production","event_id":")" + envelope.event_id +
                R"(","extra":{"t_unix_seconds":1700000200},"level":"error","logger":"marrowby.desktop",)"
                R"("message":{"formatted":"Service 'web' exited unexpectedly (code=1)."},"platform":"native",)"
                R"("release":"marrowby-desktop@0.2.9","tags":{"arch":"x86_64","event_kind":"service_failure",)"
                R"("exit_code":"1","platform":"linux","service":"web","shell_version":"0.2.9","was_busy":"false"},)"
                R"("timestamp":1700000200})");
}

// event_kind and shell_version always come from the event itself, so fake values in the tags are
// overwritten. "platform" from the event's tags beats the config's. payload_version is kept from
// the tags unless the runtime names a payload version, and it is absent when neither does.
TEST(Envelope, TagPrecedence) {
  TextMap tags = {{"shell_version", "9.9.9"}, {"event_kind", "fake"}, {"platform", "amiga"}, {"payload_version", "p0"}};
  Json without_payload = sentry_event_object(tracker(), event(1, Crash{"x", std::nullopt}, "m", tags));
  EXPECT_EQ(without_payload["tags"]["shell_version"], "0.2.9");
  EXPECT_EQ(without_payload["tags"]["event_kind"], "crash");
  EXPECT_EQ(without_payload["tags"]["platform"], "amiga");
  EXPECT_EQ(without_payload["tags"]["payload_version"], "p0");

  Json with_payload = sentry_event_object(tracker(), event(1, Crash{"x", std::nullopt}, "m", tags, {}, {}, "1.2.0"));
  EXPECT_EQ(with_payload["tags"]["payload_version"], "1.2.0");

  Json plain = sentry_event_object(tracker(), event(1, Crash{"x", std::nullopt}));
  EXPECT_FALSE(plain["tags"].contains("payload_version"));
}

// Thirty breadcrumbs are set directly. The envelope keeps only the last 24, so the output runs
// from "step 7" to "step 30", each with category "desktop". The detail has its loopback URL and
// token redacted, and the KPI object is written with sorted keys.
TEST(Envelope, DetailMetricsAndBreadcrumbs) {
  std::vector<IssueBreadcrumb> crumbs;
  for (std::uint64_t i = 1; i <= 30; ++i) crumbs.push_back({i, "step " + std::to_string(i)});
  IssueEvent e = event(7, UpdateFailure{"runtime_payload", "apply_failed"}, "Runtime payload update failed", {},
                       "Failed to fetch http://127.0.0.1:9/x?token=abc", {});
  e.breadcrumbs = crumbs;  // more than a built event holds, to see the envelope's own cap
  e.kpis = config::DesktopKpis{};
  e.kpis->diagnostics_exports = 2;
  Json j = sentry_event_object(tracker(), e);
  EXPECT_EQ(j["extra"]["detail"], "Failed to fetch <local_url>:9/x?token=<redacted>");
  EXPECT_EQ(j["extra"]["t_unix_seconds"], 7);
  EXPECT_EQ(j["extra"]["kpis"]["diagnostics_exports"], 2);
  EXPECT_TRUE(dump_compact(j["extra"]["kpis"]).starts_with(R"({"diagnostics_exports":2,)"));
  const Json& values = j["breadcrumbs"]["values"];
  ASSERT_EQ(values.size(), 24u);
  EXPECT_EQ(dump_compact(values[0]), R"({"category":"desktop","message":"step 7","timestamp":7})");
  EXPECT_EQ(values[23]["message"], "step 30");

  // With no detail and no KPIs, those keys are left out of "extra" rather than written as null.
  IssueEvent bare = event(7, Crash{"x", std::nullopt});
  Json b = sentry_event_object(tracker(), bare);
  EXPECT_FALSE(b["extra"].contains("detail"));
  EXPECT_FALSE(b["extra"].contains("kpis"));
  EXPECT_EQ(b["level"], "error");
}

// The message and breadcrumbs set here skip build_issue_event, yet home-directory paths in both
// come out as "<path>". The fatal severity is passed through as the level.
TEST(Envelope, TextsAreRedactedAgainOnTheWayOut) {
  IssueEvent e = event(3, Crash{"x", std::nullopt});
  e.message = "raw /home/musician/secret";  // as if never built
  e.breadcrumbs = {{1, "at C:\\Users\\ann\\x"}};
  e.severity = IssueSeverity::fatal;
  Json j = sentry_event_object(tracker(), e);
  EXPECT_EQ(j["message"]["formatted"], "raw <path>");
  EXPECT_EQ(j["breadcrumbs"]["values"][0]["message"], "at <path>");
  EXPECT_EQ(j["level"], "fatal");
  EXPECT_EQ(j["environment"], "production");
}

}  // namespace
}  // namespace marrowby::issue_reporting_sentry
