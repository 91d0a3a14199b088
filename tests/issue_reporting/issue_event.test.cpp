#include "issue_reporting/issue_event.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace marrowby::issue_reporting {
namespace {

RuntimeMetadata runtime(std::optional<std::string> payload = std::nullopt) {
  return RuntimeMetadata{"0.2.9",
                         std::move(payload),
                         std::string(platform::kPlatformName),
                         std::string(platform::kArchName),
                         {{"beat_this", false}}};
}

IssueEvent web_exit() {
  IssueEvent e;
  e.t_unix_seconds = 1700000000;
  e.severity = IssueSeverity::error;
  e.kind = ServiceFailure{"web", 1, false};
  e.message = "Service 'web' exited unexpectedly (code=1).";
  e.tags = {{"was_busy", "false"}, {"service", "web"}, {"exit_code", "1"}};
  e.runtime = runtime();
  return e;
}

std::string runtime_json() {
  return R"({"shell_version":"0.2.9","payload_version":null,"platform":")" + std::string(platform::kPlatformName) +
         R"(","arch":")" + std::string(platform::kArchName) + R"(","backend_available":{"beat_this":false}})";
}

std::string web_exit_line() {
  return R"({"t_unix_seconds":1700000000,"severity":"error","kind":{"type":"service_failure","service":"web","exit_code":1,"was_busy":false},"message":"Service 'web' exited unexpectedly (code=1).","detail":null,"tags":{"exit_code":"1","service":"web","was_busy":"false"},"runtime":)" +
         runtime_json() + R"(,"breadcrumbs":[]})";
}

TEST(IssueEvent, CompactLineOfAServiceFailure) {
  auto line = encode_issue_event_compact(web_exit());
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, web_exit_line());
  auto back = decode_issue_event(*line);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, web_exit());
}

TEST(IssueEvent, AbsentValuesAreNullExceptMetricsWhichAreLeftOut) {
  IssueEvent e = web_exit();
  e.kind = StartupFailure{"start_all", std::nullopt};
  e.tags.clear();
  auto line = encode_issue_event_compact(e).value();
  EXPECT_NE(line.find(R"("kind":{"type":"startup_failure","stage":"start_all","code":null})"), std::string::npos);
  EXPECT_NE(line.find(R"("detail":null)"), std::string::npos);
  EXPECT_NE(line.find(R"("payload_version":null)"), std::string::npos);
  EXPECT_NE(line.find(R"("tags":{})"), std::string::npos);
  EXPECT_EQ(line.find("kpis"), std::string::npos);

  e.kind = ServiceFailure{"analysis", std::nullopt, true};
  line = encode_issue_event_compact(e).value();
  EXPECT_NE(line.find(R"({"type":"service_failure","service":"analysis","exit_code":null,"was_busy":true})"),
            std::string::npos);

  e.kpis = config::DesktopKpis{};
  e.kpis->startup_attempts = 3;
  line = encode_issue_event_compact(e).value();
  EXPECT_TRUE(line.ends_with(
      R"("breadcrumbs":[],"kpis":{"schema_version":1,"last_updated_unix_seconds":0,"startup_attempts":3,)"
      R"("startup_failures":0,"service_restarts":0,"last_startup_total_ms":null,"last_startup_failed_stage":null,)"
      R"("health_wait_runs":0,"health_wait_successes":0,"health_wait_timeouts":0,"last_health_wait_ms":null,)"
      R"("last_health_wait_success_ms":null,"last_health_wait_timeout_ms":null,"runtime_update_checks":0,)"
      R"("runtime_update_errors":0,"last_runtime_update_check_ms":null,"diagnostics_exports":0}})"))
      << line;
  EXPECT_EQ(decode_issue_event(line).value(), e);
}

TEST(IssueEvent, EveryKindRoundTripsWithItsTag) {
  const std::vector<std::pair<IssueEventKind, std::string>> kinds = {
      {StartupFailure{"prepare_runtime", "runtime_prepare_failed"},
       R"({"type":"startup_failure","stage":"prepare_runtime","code":"runtime_prepare_failed"})"},
      {ServiceFailure{"web", -2147483647 - 1, false},
       R"({"type":"service_failure","service":"web","exit_code":-2147483648,"was_busy":false})"},
      {UpdateFailure{"runtime_payload", "apply_failed"},
       R"({"type":"update_failure","component":"runtime_payload","code":"apply_failed"})"},
      {Crash{"shell", std::nullopt}, R"({"type":"crash","component":"shell","code":null})"},
      {ManualSupportReport{"rep_0123456789ab"}, R"({"type":"manual_support_report","report_id":"rep_0123456789ab"})"},
  };
  for (const auto& [kind, json] : kinds) {
    IssueEvent e = web_exit();
    e.kind = kind;
    e.severity = IssueSeverity::info;
    auto line = encode_issue_event_compact(e).value();
    EXPECT_NE(line.find(R"("kind":)" + json), std::string::npos) << line;
    EXPECT_EQ(decode_issue_event(line).value(), e) << json;
  }
}

TEST(IssueEvent, TextsAreEscapedMinimallyAndStayOnOneLine) {
  IssueEvent e = web_exit();
  e.message = "a\nb\tc\"d\\e/f\x01g\x7Fh\xC3\xA9";
  auto line = encode_issue_event_compact(e).value();
  EXPECT_NE(line.find(R"("message":"a\nb\tc\"d\\e/f\u0001g)"
                      "\x7F"
                      "h\xC3\xA9\""),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(decode_issue_event(line).value().message, e.message);
}

TEST(IssueEvent, PrettyFormIndentsByTwoBlanks) {
  IssueEvent e = web_exit();
  e.breadcrumbs = {{1699999999, "started"}};
  auto pretty = encode_issue_event_pretty(e).value();
  EXPECT_TRUE(
      pretty.starts_with("{\n  \"t_unix_seconds\": 1700000000,\n  \"severity\": \"error\",\n  \"kind\": {\n    "
                         "\"type\": \"service_failure\",\n"))
      << pretty;
  EXPECT_NE(pretty.find("  \"breadcrumbs\": [\n    {\n      \"t_unix_seconds\": 1699999999,\n      \"message\": "
                        "\"started\"\n    }\n  ]\n}"),
            std::string::npos)
      << pretty;
  EXPECT_FALSE(pretty.ends_with("\n"));
  e.breadcrumbs.clear();
  e.tags.clear();
  pretty = encode_issue_event_pretty(e).value();
  EXPECT_NE(pretty.find("\"tags\": {},"), std::string::npos);
  EXPECT_NE(pretty.find("\"breadcrumbs\": []"), std::string::npos);
  EXPECT_EQ(decode_issue_event(pretty).value(), e);
}

std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(IssueEvent, ReadingRules) {
  const std::string line = web_exit_line();
  const std::string kind = R"({"type":"service_failure","service":"web","exit_code":1,"was_busy":false})";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"kind without type", replace(line, kind, R"({"service":"web","exit_code":1,"was_busy":false})"), false},
      {"variant name instead of tag", replace(line, R"("type":"service_failure")", R"("type":"ServiceFailure")"),
       false},
      {"Crash instead of crash", replace(line, kind, R"({"type":"Crash","component":"x"})"), false},
      {"type as the last key",
       replace(line, kind, R"({"service":"web","exit_code":1,"was_busy":false,"type":"service_failure"})"), true},
      {"kind as a string", replace(line, kind, R"("service_failure")"), false},
      {"kind null", replace(line, kind, "null"), false},
      {"type twice",
       replace(line, kind, R"({"type":"service_failure","type":"service_failure","service":"web","was_busy":false})"),
       false},
      {"extra event key", replace(line, R"("breadcrumbs":[])", R"("breadcrumbs":[],"extra":{"a":[1,{"b":2}]})"), true},
      {"extra runtime key", replace(line, R"("arch":)", R"("os":"x","arch":)"), true},
      {"extra kind key", replace(line, R"("was_busy":false})", R"("was_busy":false,"pid":4})"), true},
      {"message twice", replace(line, R"("detail":null)", R"("message":"again","detail":null)"), false},
      {"tags key twice",
       replace(line, R"("service":"web","was_busy":"false"})",
               R"("service":"web","service":"api","was_busy":"false"})"),
       true},
      {"backend twice", replace(line, R"({"beat_this":false})", R"({"beat_this":false,"beat_this":true})"), true},
      {"runtime key twice", replace(line, R"("arch":)", R"("platform":"x","arch":)"), false},
      {"breadcrumb key twice",
       replace(line, R"("breadcrumbs":[])", R"("breadcrumbs":[{"t_unix_seconds":1,"message":"a","message":"b"}])"),
       false},
      {"severity capitalised", replace(line, R"("error")", R"("Error")"), false},
      {"severity number", replace(line, R"("error")", "3"), false},
      {"time negative", replace(line, "1700000000", "-1"), false},
      {"time fraction", replace(line, "1700000000", "1.5"), false},
      {"time exponent", replace(line, "1700000000", "1e9"), false},
      {"time zero", replace(line, "1700000000", "0"), true},
      {"time max", replace(line, "1700000000", "18446744073709551615"), true},
      {"time beyond max", replace(line, "1700000000", "18446744073709551616"), false},
      {"no tags", replace(line, R"("tags":{"exit_code":"1","service":"web","was_busy":"false"},)", ""), false},
      {"no breadcrumbs", replace(line, R"(,"breadcrumbs":[])", ""), false},
      {"no runtime", replace(line, R"("runtime":)" + runtime_json() + ",", ""), false},
      {"no detail", replace(line, R"("detail":null,)", ""), true},
      {"exit code above i32", replace(line, R"("exit_code":1,)", R"("exit_code":2147483648,)"), false},
      {"exit code i32 min", replace(line, R"("exit_code":1,)", R"("exit_code":-2147483648,)"), true},
      {"was_busy missing", replace(line, R"(,"was_busy":false})", "}"), false},
      {"tag value number", replace(line, R"("exit_code":"1")", R"("exit_code":1)"), false},
      {"backend value text", replace(line, R"({"beat_this":false})", R"({"beat_this":"no"})"), false},
      {"kpis missing a required key",
       replace(line, R"("breadcrumbs":[])", R"("breadcrumbs":[],"kpis":{"schema_version":1})"), false},
      {"kpis null", replace(line, R"("breadcrumbs":[])", R"("breadcrumbs":[],"kpis":null)"), true},
      {"byte-order mark", "\xEF\xBB\xBF" + line, false},
      {"trailing text", line + "x", false},
      {"surrounding white space", " \t" + line + "\r\n", true},
      {"blank", "", false},
  };
  for (const auto& c : cases) {
    auto r = decode_issue_event(c.text);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name << (r ? "" : ": " + r.error());
  }
  auto later_tag = decode_issue_event(cases[11].text);
  ASSERT_TRUE(later_tag);
  EXPECT_EQ(later_tag->tags.at("service"), "api");
  auto missing = decode_issue_event(cases[23].text);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("tags"), std::string::npos) << missing.error();
}

TEST(IssueEvent, ArrayOfEvents) {
  auto events = decode_issue_events("[" + web_exit_line() + "," + web_exit_line() + "]");
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1], web_exit());
  EXPECT_FALSE(decode_issue_events("[" + web_exit_line() + ",{}]"));
  EXPECT_FALSE(decode_issue_events(web_exit_line()));
  std::string dup = replace(web_exit_line(), R"("detail":null)", R"("detail":null,"detail":null)");
  EXPECT_FALSE(decode_issue_events("[" + dup + "]"));
  EXPECT_TRUE(decode_issue_events("[]").value().empty());
}

TEST(IssueEvent, SeverityWords) {
  EXPECT_EQ(issue_severity_name(IssueSeverity::warning), "warning");
  EXPECT_EQ(issue_severity_display(IssueSeverity::fatal), "Fatal");
  EXPECT_EQ(issue_severity_display(IssueSeverity::info), "Info");
}

}  // namespace
}  // namespace marrowby::issue_reporting
