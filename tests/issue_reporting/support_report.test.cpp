// Support reports through their queue, delivered to a loopback stand-in for
// the issue tracker, on the door's manual clock.
#include "issue_reporting_sentry/support_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "issue_reporting/builders.h"
#include "issue_reporting/recent_events.h"
#include "issue_reporting/redact.h"
#include "issue_reporting_sentry/envelope.h"
#include "issue_reporting_sentry/sentry_config.h"
#include "test_env.h"
#include "testkit/files.h"
#include "testkit/http_test_server.h"

namespace marrowby::issue_reporting_sentry {
namespace {

using namespace std::chrono_literals;
using issue_reporting::IssueEvent;
using testing_env::lines_of;
using testkit::HttpTestServer;
using testkit::RecordedRequest;
using testkit::TestResponse;

constexpr std::uint32_t kMaxAttempts = std::numeric_limits<std::uint32_t>::max();

class SupportReportDelivery : public testing_env::DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    // Report identifiers are numbered per second within the process; each
    // test starts in seconds of its own so that its first report carries
    // the plain identifier of its second.
    static std::atomic<int> tests{0};
    env().advance(std::chrono::seconds(1'000'000) * ++tests);
    tracker_ = std::make_unique<HttpTestServer>([this](const RecordedRequest& r) { return answer(r); });
    env().set_var("MARROWBY_SENTRY_DSN", "http://publickey@127.0.0.1:" + std::to_string(tracker_->port()) + "/42");
    summary_ = {
        "0.2.9", {{"analysis", "Healthy"}, {"control-plane", "Stopped"}, {"web", "unknown"}}, "idle", "Missing"};
  }
  void TearDown() override {
    tracker_.reset();
    DataRootTest::TearDown();
  }

  // Refuses (500) every post whose body names one of `refused_`.
  TestResponse answer(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    for (const auto& id : refused_)
      if (r.body.find(id) != std::string::npos) return TestResponse::text(500, "no");
    return TestResponse::json(200, R"({"id":"x"})");
  }
  void refuse(const std::string& report_id) {
    std::lock_guard lock(mutex_);
    refused_.insert(report_id);
  }

  config::AppConfig consenting() {
    auto c = config();
    c.issue_reporting_opt_in = true;
    return c;
  }
  std::uint64_t now() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(env().wall_now().time_since_epoch()).count());
  }
  std::filesystem::path queue_file() const { return support_report_queue_path(data_root()); }
  std::vector<QueuedSupportReport> queue() { return load_support_report_queue(env(), data_root()); }

  SupportReportResult send() {
    auto r = send_support_report(env(), consenting(), summary_);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(SupportReportResult{});
  }

  // A queued report made by an earlier run, `attempts` failed so far.
  QueuedSupportReport stored(const std::string& id, std::uint32_t attempts, std::uint64_t next) {
    return QueuedSupportReport{SupportReportPayload{id, 1700000000, summary_, {}}, attempts, next};
  }
  void store(const std::vector<QueuedSupportReport>& entries) {
    ASSERT_TRUE(save_support_report_queue(env(), data_root(), entries));
  }
  // The report ids named by the posts the tracker received, in order.
  std::vector<std::string> posted_ids() {
    std::vector<std::string> out;
    for (const auto& r : tracker_->requests()) {
      auto event = parse_strict_json(lines_of(r.body).at(2));
      out.push_back(event ? (*event)["tags"].value("report_id", "?") : "?");
    }
    return out;
  }

  std::unique_ptr<HttpTestServer> tracker_;
  SupportDiagnosticsSummary summary_;
  std::mutex mutex_;
  std::set<std::string> refused_;
};

TEST_F(SupportReportDelivery, WithoutConsentNothingIsReadWrittenOrSent) {
  auto c = config();
  auto r = send_support_report(env(), c, summary_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Issue reporting is disabled. Enable it in Diagnostics to send a support report.");
  EXPECT_FALSE(std::filesystem::exists(data_root() / "issue-reporting"));
  EXPECT_EQ(tracker_->request_count(), 0u);
}

TEST_F(SupportReportDelivery, TheTrackerReceivesTheReportAsAnEvent) {
  auto cfg = consenting();
  const std::uint64_t t = now();
  auto older = testing_env::service_exit_event(env(), cfg, "web", t - 60);
  auto newer = testing_env::start_failure_event(env(), cfg, t - 30, "Failed to spawn web");
  issue_reporting::append_recent_event(env(), cfg, older);
  issue_reporting::append_recent_event(env(), cfg, newer);

  auto result = send();
  const std::string id =
      "rep_" + sha256_hex32(std::to_string(t) + ":" + std::to_string(env().process_id()) + ":0.2.9").substr(0, 12);
  EXPECT_EQ(dump_compact(support_report_result_to_json(result)),
            R"({"queued":false,"sent":true,"report_id":")" + id + R"(","message":"Support report sent."})");
  EXPECT_EQ(testkit::read_file(queue_file()).value_or("?"), "[]");

  ASSERT_EQ(tracker_->request_count(), 1u);
  const RecordedRequest post = tracker_->requests()[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, "/api/42/envelope/");
  EXPECT_EQ(post.header("Content-Type"), "application/x-sentry-envelope");

  const std::string detail = R"({"report_id":")" + id + R"(","t_unix_seconds":)" + std::to_string(t) +
                             R"(,"diagnostics":{"app_version":"0.2.9","services":{"analysis":"Healthy",)"
                             R"("control-plane":"Stopped","web":"unknown"},"runtime_updates_status":"idle",)"
                             R"("mir_beat_this_status":"Missing"},"recent_events":[)" +
                             issue_reporting::encode_issue_event_compact(older).value() + "," +
                             issue_reporting::encode_issue_event_compact(newer).value() + "]}";
  IssueEvent expected = issue_reporting::build_issue_event(
      t, issue_reporting::IssueSeverity::info, issue_reporting::ManualSupportReport{id}, "Manual support report",
      detail, {{"report_id", id}}, issue_reporting::collect_runtime_metadata(env(), cfg),
      {{t - 30, "Error: Desktop services failed to start"},
       {t - 60, "Error: Service 'web' exited unexpectedly (code=1)."}},
      std::nullopt);
  EXPECT_EQ(post.body, build_sentry_envelope(load_sentry_config(env()).value(), expected).bytes);
  auto event = parse_strict_json(lines_of(post.body).at(2));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["extra"]["detail"], detail);
  EXPECT_EQ((*event)["level"], "info");
  EXPECT_EQ((*event)["tags"]["event_kind"], "manual_support_report");
}

TEST_F(SupportReportDelivery, AnUnconfiguredTrackerQueuesTheReportWithBackOff) {
  env().set_var("MARROWBY_SENTRY_DSN", "");
  const std::uint64_t t = now();
  testing::internal::CaptureStderr();
  auto result = send();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[issue-reporting:support-report] queued " + result.report_id +
                                                        " because Remote issue reporting is not configured: invalid "
                                                        "Sentry DSN.\n");
  EXPECT_EQ(dump_compact(support_report_result_to_json(result)),
            R"({"queued":true,"sent":false,"report_id":")" + result.report_id +
                R"(","message":"Support report queued (will retry)."})");
  auto entries = queue();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].payload.report_id, result.report_id);
  EXPECT_EQ(entries[0].attempts, 1u);
  EXPECT_EQ(entries[0].next_attempt_unix_seconds, t + 120);
  // Pretty-printed, keys in their declared order.
  std::string text = testkit::read_file(queue_file()).value_or("");
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"payload\": {\n      \"report_id\": \"" + result.report_id + "\",\n"))
      << text;
  EXPECT_TRUE(text.ends_with("    \"attempts\": 1,\n    \"next_attempt_unix_seconds\": " + std::to_string(t + 120) +
                             "\n  }\n]"))
      << text;
}

TEST_F(SupportReportDelivery, EachFailureMovesTheNextAttemptOutAndAttemptsSaturate) {
  struct Case {
    std::uint32_t attempts_before;
    std::uint32_t attempts_after;
    std::uint64_t delay;
  };
  const Case cases[] = {{0, 1, 120},
                        {1, 2, 300},
                        {2, 3, 600},
                        {3, 4, 1800},
                        {4, 5, 3600},
                        {9, 10, 3600},
                        {kMaxAttempts - 1, kMaxAttempts, 3600},
                        {kMaxAttempts, kMaxAttempts, 3600}};
  const std::uint64_t t = now();
  std::vector<QueuedSupportReport> entries;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    entries.push_back(stored("rep_due" + std::to_string(i), cases[i].attempts_before, t - i));
    refuse("rep_due" + std::to_string(i));
  }
  // Not due yet: kept exactly as it is, in its place.
  entries.insert(entries.begin() + 2, stored("rep_later", 3, t + 1));
  store(entries);

  auto result = send();
  EXPECT_TRUE(result.sent);

  auto after = queue();
  ASSERT_EQ(after.size(), std::size(cases) + 1);
  EXPECT_EQ(after[2], stored("rep_later", 3, t + 1));
  after.erase(after.begin() + 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].payload.report_id, "rep_due" + std::to_string(i));
    EXPECT_EQ(after[i].attempts, cases[i].attempts_after);
    EXPECT_EQ(after[i].next_attempt_unix_seconds, t + cases[i].delay);
  }
  EXPECT_EQ(tracker_->request_count(), std::size(cases) + 1);
}

TEST_F(SupportReportDelivery, AQueuedReportIsRetriedOnlyOnceItIsDue) {
  refuse("rep_");  // every support report, for the first one
  auto first = send();
  ASSERT_TRUE(first.queued);
  {
    std::lock_guard lock(mutex_);
    refused_ = {first.report_id};
  }
  // The delay after the n-th failure is delays[n - 1].
  const std::uint64_t delays[] = {120, 300, 600, 1800, 3600, 3600, 3600};
  for (std::uint32_t attempts = 1; attempts < std::size(delays); ++attempts) {
    SCOPED_TRACE(attempts);
    auto before = queue();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(before[0].payload.report_id, first.report_id);
    ASSERT_EQ(before[0].attempts, attempts);
    // A second short of due: only the new report is posted.
    env().advance(std::chrono::seconds(before[0].next_attempt_unix_seconds - now() - 1));
    tracker_->clear_requests();
    auto early = send();
    EXPECT_EQ(queue(), before);
    EXPECT_EQ(posted_ids(), std::vector<std::string>{early.report_id});
    // Due: tried once more and due again after the next delay.
    env().advance(1s);
    tracker_->clear_requests();
    auto due = send();
    EXPECT_EQ(posted_ids(), (std::vector<std::string>{first.report_id, due.report_id}));
    auto after = queue();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].attempts, attempts + 1);
    EXPECT_EQ(after[0].next_attempt_unix_seconds, now() + delays[attempts]);
  }
}

TEST_F(SupportReportDelivery, TheQueueKeepsTheSixteenNewestReports) {
  env().set_var("MARROWBY_SENTRY_DSN", "");
  std::vector<QueuedSupportReport> entries;
  for (int i = 0; i < 16; ++i) entries.push_back(stored("rep_old" + std::to_string(i), 1, now() + 600));
  store(entries);
  testing::internal::CaptureStderr();
  auto result = send();
  testing::internal::GetCapturedStderr();
  auto after = queue();
  ASSERT_EQ(after.size(), 16u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(after[i].payload.report_id, "rep_old" + std::to_string(i + 1));
  EXPECT_EQ(after[15].payload.report_id, result.report_id);
  EXPECT_TRUE(result.queued);
}

TEST_F(SupportReportDelivery, OneFlushDeliversSomeAndReschedulesOthers) {
  const std::uint64_t t = now();
  store({stored("rep_refused", 2, t), stored("rep_taken", 0, t), stored("rep_waiting", 1, t + 50)});
  refuse("rep_refused");
  auto result = send();
  EXPECT_TRUE(result.sent);
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{"rep_refused", "rep_taken", result.report_id}));
  EXPECT_EQ(queue(),
            (std::vector<QueuedSupportReport>{stored("rep_refused", 3, t + 600), stored("rep_waiting", 1, t + 50)}));
}

// One entry of the wrong form costs only itself: the others are kept and
// sent, and the file as it was is kept beside before it is replaced.
TEST_F(SupportReportDelivery, AMalformedEntryCostsOnlyItselfAndTheFileIsKeptBeside) {
  const QueuedSupportReport kept = stored("rep_kept", 1, now() + 500);  // not due: it stays queued
  const OrderedJson good = queued_support_report_to_json(kept);
  auto with = [&](const char* id, OrderedJson attempts) {
    OrderedJson entry = good;
    entry["payload"]["report_id"] = id;
    entry["attempts"] = std::move(attempts);
    return entry;
  };
  OrderedJson missing_attempts = with("rep_bad0", 0);
  missing_attempts.erase("attempts");
  const std::string mixed =
      dump_compact(OrderedJson::array({with("rep_bad1", "x"), good, with("rep_bad2", -1), missing_attempts}));
  struct Case {
    std::string text;
    std::vector<QueuedSupportReport> entries;
  };
  const Case cases[] = {
      {mixed, {kept}},
      {"not json", {}},
      {"{}", {}},
      {"[1]", {}},
  };
  const std::filesystem::path copy =
      queue_file().parent_path() / ("support-report-queue.json.corrupt-" + std::to_string(now()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    std::filesystem::remove_all(queue_file().parent_path());
    ASSERT_TRUE(testkit::create_folders(queue_file().parent_path()));
    ASSERT_TRUE(testkit::write_file(queue_file(), c.text));
    EXPECT_EQ(queue(), c.entries);
    tracker_->clear_requests();
    ::testing::internal::CaptureStderr();
    auto result = send();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.sent);
    EXPECT_EQ(tracker_->request_count(), 1u);
    EXPECT_EQ(queue(), c.entries);
    EXPECT_EQ(testkit::read_file(copy).value_or("<no copy>"), c.text);
  }
}

// A flush spends at most kSupportReportFlushBudget delivering, however many
// reports are due and however long the tracker takes: the entries it does
// not reach stay as they were, due for the next flush.
TEST_F(SupportReportDelivery, AFlushEndsWhenItsTimeIsSpent) {
  // Each post takes four seconds of the door's clock and fails.
  tracker_->set_handler([this](const RecordedRequest&) {
    env().advance(4s);
    return TestResponse::text(503, "busy");
  });
  const std::uint64_t t = now();
  std::vector<QueuedSupportReport> due;
  for (int i = 0; i < 15; ++i) due.push_back(stored("rep_due" + std::to_string(i), 0, t - 100));
  store(due);
  auto result = send();
  EXPECT_TRUE(result.queued);
  // Posts start at 0, 4 and 8 seconds; at 12 the ten seconds are spent.
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{"rep_due0", "rep_due1", "rep_due2"}));
  auto after = queue();
  ASSERT_EQ(after.size(), 16u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(after[i], stored("rep_due" + std::to_string(i), 1, t + 120)) << i;
  for (std::size_t i = 3; i < 15; ++i) EXPECT_EQ(after[i], due[i]) << i;
  EXPECT_EQ(after[15].payload.report_id, result.report_id);
  EXPECT_EQ(after[15].attempts, 0u);
}

TEST_F(SupportReportDelivery, TheEventDetailIsCappedEvenWithLongRecentEvents) {
  auto cfg = consenting();
  for (int i = 0; i < 12; ++i)
    issue_reporting::append_recent_event(
        env(), cfg, testing_env::start_failure_event(env(), cfg, now() - 100 + i, std::string(7000, 'a' + i)));
  auto result = send();
  EXPECT_TRUE(result.sent);
  ASSERT_EQ(tracker_->request_count(), 1u);
  auto event = parse_strict_json(lines_of(tracker_->requests()[0].body).at(2));
  ASSERT_TRUE(event);
  std::string detail = (*event)["extra"]["detail"];
  EXPECT_TRUE(detail.ends_with(issue_reporting::kTruncatedMarker));
  EXPECT_EQ(detail.size(), 8000 + issue_reporting::kTruncatedMarker.size());  // ASCII before the marker
  EXPECT_EQ((*event)["breadcrumbs"]["values"].size(), 12u);
}

TEST_F(SupportReportDelivery, AFailedSaveEndsTheCallWithItsText) {
  env().fail_renames_to(queue_file(), "No space left on device (os error 28)");
  auto r = send_support_report(env(), consenting(), summary_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No space left on device (os error 28)");
  EXPECT_EQ(tracker_->request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(queue_file()));
}

// Whether the report went out is what its own post answered: a queue file
// that cannot be read back never makes a report that was never posted read
// as sent.
TEST_F(SupportReportDelivery, AnUnreadableQueueNeverAnswersSentForAReportNotPosted) {
  env().fail_reads_of(queue_file(), "Permission denied (os error 13)");
  auto result = send();
  EXPECT_TRUE(result.queued);
  EXPECT_FALSE(result.sent);
  EXPECT_EQ(result.message, "Support report queued (will retry).");
  EXPECT_EQ(tracker_->request_count(), 0u);
  env().clear_failures();
  auto entries = queue();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].payload.report_id, result.report_id);
}

TEST_F(SupportReportDelivery, AReportDeliveredBeforeAFailedSaveIsNotPostedAgain) {
  // The save after the flush fails once the tracker has taken the post.
  std::atomic<bool> posted{false};
  tracker_->set_handler([&](const RecordedRequest&) {
    posted = true;
    return TestResponse::json(200, "{}");
  });
  env().fail_renames_to([&, file = queue_file()](const std::filesystem::path& p) { return posted && p == file; },
                        "No space left on device (os error 28)");
  auto first = send_support_report(env(), consenting(), summary_);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "No space left on device (os error 28)");
  auto listed = queue();
  ASSERT_EQ(listed.size(), 1u);  // the file still lists the delivered report
  env().clear_failures();

  env().advance(1s);
  auto second = send();
  EXPECT_TRUE(second.sent);
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{listed[0].payload.report_id, second.report_id}));
  EXPECT_EQ(testkit::read_file(queue_file()).value_or("?"), "[]");
}

TEST_F(SupportReportDelivery, TwoReportsInOneSecondAreTwoReportsForTheTracker) {
  auto a = send();
  auto b = send();
  EXPECT_NE(a.report_id, b.report_id);
  for (const auto& id : {a.report_id, b.report_id}) {
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
  }
  EXPECT_TRUE(a.sent);
  EXPECT_TRUE(b.sent);
  auto posts = tracker_->requests();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(lines_of(posts[0].body).at(0), lines_of(posts[1].body).at(0));
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{a.report_id, b.report_id}));
}

// The tracker may have kept a post it answered with a failure: the next
// attempt names the same event, though the metrics it carries have moved on.
TEST_F(SupportReportDelivery, AReportKeepsItsEventIdOnEveryAttempt) {
  refuse("rep_");
  auto first = send();
  ASSERT_TRUE(first.queued);
  auto posted_event = [this](std::size_t n) {
    auto posts = tracker_->requests();
    EXPECT_GT(posts.size(), n);
    auto header = parse_strict_json(lines_of(posts.at(n).body).at(0));
    auto event = parse_strict_json(lines_of(posts.at(n).body).at(2));
    EXPECT_TRUE(header && event);
    EXPECT_EQ((*header)["event_id"], (*event)["event_id"]);
    return *event;
  };
  const Json attempt_one = posted_event(0);

  config::ConfigStore(env(), data_root()).record_diagnostics_export();
  {
    std::lock_guard lock(mutex_);
    refused_.clear();
  }
  env().advance(std::chrono::seconds(queue().at(0).next_attempt_unix_seconds - now()));
  tracker_->clear_requests();
  auto second = send();
  ASSERT_EQ(posted_ids(), (std::vector<std::string>{first.report_id, second.report_id}));
  const Json attempt_two = posted_event(0);
  EXPECT_NE(attempt_two["extra"].value("kpis", Json()), attempt_one["extra"].value("kpis", Json()));
  EXPECT_EQ(attempt_two["event_id"], attempt_one["event_id"]);
  // Another report, also in this second, is another event.
  EXPECT_NE(posted_event(1)["event_id"], attempt_one["event_id"]);
  auto third = send();
  EXPECT_NE(posted_event(2)["event_id"], posted_event(1)["event_id"]);
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(third.sent);
}

TEST_F(SupportReportDelivery, StatusesFrom400To599AreFailedAttempts) {
  struct Case {
    int status;
    bool sent;
  };
  const Case cases[] = {{200, true},  {204, true},  {302, true},  {399, true}, {400, false},
                        {404, false}, {429, false}, {500, false}, {599, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    tracker_->set_handler([status = c.status](const RecordedRequest&) { return TestResponse::text(status, ""); });
    store({});
    auto result = send();
    EXPECT_EQ(result.sent, c.sent);
    EXPECT_EQ(result.queued, !c.sent);
    EXPECT_EQ(queue().size(), c.sent ? 0u : 1u);
  }
}

TEST_F(SupportReportDelivery, ATrackerThatDoesNotAnswerCountsAsAFailedAttempt) {
  tracker_->set_handler([](const RecordedRequest&) {
    TestResponse r;
    r.delay = 30s;
    return r;
  });
  auto result = send();
  EXPECT_TRUE(result.queued);
  auto entries = queue();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].attempts, 1u);
}

}  // namespace
}  // namespace marrowby::issue_reporting_sentry
