// Support reports through their queue, delivered to a loopback stand-in for
// the issue tracker, on the door's manual clock.
#include "issue_reporting_sentry/support_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "issue_reporting/builders.h"
#include "issue_reporting/recent_events.h"
#include "issue_reporting/redact.h"
#include "issue_reporting_sentry/envelope.h"
#include "issue_reporting_sentry/sentry_config.h"
#include "platform/env.h"
#include "test_env.h"
#include "testkit/files.h"
#include "testkit/http_test_server.h"

namespace marrowby::issue_reporting_sentry {

// How an entry reads in a failed expectation.
void PrintTo(const QueuedSupportReport& entry, std::ostream* os) {
  *os << "{" << entry.payload.report_id << ", attempts " << entry.attempts << ", next "
      << entry.next_attempt_unix_seconds << "}";
}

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
    // The static counter outlives each test, so test n moves the clock n million seconds ahead.
    // The third test, for example, advances 3,000,000 s. No two tests share a second, and each
    // test's first report gets the identifier of a second no earlier report used.
    env().advance(std::chrono::seconds(1'000'000) * ++tests);
    // Every request the server gets goes through answer(). The server must exist before the DSN
    // line below, which reads its port.
    tracker_ = std::make_unique<HttpTestServer>([this](const RecordedRequest& r) { return answer(r); });
    // The trailing 42 in the DSN is the project; the first delivery test expects posts on
    // /api/42/envelope/. An empty value for this variable makes reporting unconfigured, and sends
    // then queue instead of posting.
    env().set_var("MARROWBY_SENTRY_DSN", "http://publickey@127.0.0.1:" + std::to_string(tracker_->port()) + "/42");
    // These fields appear in this order, as app_version, services, runtime_updates_status and
    // mir_beat_this_status, in the diagnostics of each report's detail.
    summary_ = {
        "0.2.9", {{"analysis", "Healthy"}, {"control-plane", "Stopped"}, {"web", "unknown"}}, "idle", "Missing"};
  }
  void TearDown() override {
    // Members are destroyed in reverse order, which would drop refused_ and mutex_ before
    // tracker_. The server's handler uses both through answer(), so the server is stopped here
    // first.
    tracker_.reset();
    DataRootTest::TearDown();
  }

  // Refuses (500) every post whose body names one of `refused_`.
  TestResponse answer(const RecordedRequest& r) {
    // refuse() and answer() both touch refused_, so each takes the lock.
    std::lock_guard lock(mutex_);
    // The match is a substring search of the whole body. refuse("rep_") therefore refuses every
    // support report, since every identifier begins with rep_.
    for (const auto& id : refused_)
      if (r.body.find(id) != std::string::npos) return TestResponse::text(500, "no");
    return TestResponse::json(200, R"({"id":"x"})");
  }
  void refuse(const std::string& report_id) {
    std::lock_guard lock(mutex_);
    refused_.insert(report_id);
  }

  // Every send through send() uses this config; without the opt-in the send is refused outright,
  // as the first test checks.
  config::AppConfig consenting() {
    auto c = config();
    c.issue_reporting_opt_in = true;
    return c;
  }
  // Whole seconds on the env's manual clock, which only moves when a test advances it or a handler
  // does.
  std::uint64_t now() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(env().wall_now().time_since_epoch()).count());
  }
  std::filesystem::path queue_file() const { return support_report_queue_path(data_root()); }
  std::vector<QueuedSupportReport> queue() { return load_support_report_queue(env(), data_root()); }

  // A failed send is recorded as a non-fatal failure, and a default result is returned so the rest
  // of the test still runs.
  SupportReportResult send() {
    auto r = send_support_report(env(), consenting(), summary_);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(SupportReportResult{});
  }

  // A queued report made by an earlier run, `attempts` failed so far.
  QueuedSupportReport stored(const std::string& id, std::uint32_t attempts, std::uint64_t next) {
    // The payload is stamped 1700000000 and has no recent events. Two calls with the same
    // arguments compare equal, which lets tests check whole entries with EXPECT_EQ.
    return QueuedSupportReport{SupportReportPayload{id, 1700000000, summary_, {}}, attempts, next};
  }
  void store(const std::vector<QueuedSupportReport>& entries) {
    ASSERT_TRUE(save_support_report_queue(env(), data_root(), entries));
  }
  // The report ids named by the posts the tracker received, in order.
  std::vector<std::string> posted_ids() {
    std::vector<std::string> out;
    for (const auto& r : tracker_->requests()) {
      // A Sentry envelope body is the envelope header, the item header and then the event, one per
      // line, so index 2 is the event. An unparsable event or a missing tag yields "?".
      auto event = parse_strict_json(lines_of(r.body).at(2));
      out.push_back(event ? (*event)["tags"].value("report_id", "?") : "?");
    }
    return out;
  }

  // The copies kept beside the queue file: name to content.
  std::map<std::string, std::string> kept_copies() const {
    std::map<std::string, std::string> out;
    // Only files named after the queue file with a corrupt- suffix count; the queue file and
    // anything else in the folder are ignored.
    for (const auto& e : std::filesystem::directory_iterator(queue_file().parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("support-report-queue.json.corrupt-"))
        out[name] = testkit::read_file(e.path()).value_or("<unreadable>");
    }
    return out;
  }
  void write_queue_text(const std::string& text) {
    // The folder is wiped first, so no queue, lock file or kept copy from an earlier case survives
    // into this one.
    std::filesystem::remove_all(queue_file().parent_path());
    ASSERT_TRUE(testkit::create_folders(queue_file().parent_path()));
    ASSERT_TRUE(testkit::write_file(queue_file(), text));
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
  // Without consent not even the issue-reporting folder is created.
  EXPECT_FALSE(std::filesystem::exists(data_root() / "issue-reporting"));
  EXPECT_EQ(tracker_->request_count(), 0u);
}

TEST_F(SupportReportDelivery, TheTrackerReceivesTheReportAsAnEvent) {
  auto cfg = consenting();
  const std::uint64_t t = now();
  // Appended older first. The detail below lists them in that order, while the breadcrumbs list
  // them newest first (t-30, then t-60).
  auto older = testing_env::service_exit_event(env(), cfg, "web", t - 60);
  auto newer = testing_env::start_failure_event(env(), cfg, t - 30, "Failed to spawn web");
  issue_reporting::append_recent_event(env(), cfg, older);
  issue_reporting::append_recent_event(env(), cfg, newer);

  auto result = send();
  // This is the first report in its second, so its id is rep_ plus the first 12 hex digits of the
  // SHA-256 of "seconds:pid:version", 16 characters in all.
  const std::string id =
      "rep_" + sha256_hex32(std::to_string(t) + ":" + std::to_string(env().process_id()) + ":0.2.9").substr(0, 12);
  EXPECT_EQ(dump_compact(support_report_result_to_json(result)),
            R"({"queued":false,"sent":true,"report_id":")" + id + R"(","message":"Support report sent."})");
  // A delivered report still leaves a written queue file, holding an empty array.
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
  // The whole body must match byte for byte what build_sentry_envelope makes from the configured
  // DSN and the expected event, so headers and event id are pinned as well.
  EXPECT_EQ(post.body, build_sentry_envelope(load_sentry_config(env()).value(), expected).bytes);
  auto event = parse_strict_json(lines_of(post.body).at(2));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["extra"]["detail"], detail);
  EXPECT_EQ((*event)["level"], "info");
  EXPECT_EQ((*event)["tags"]["event_kind"], "manual_support_report");
}

TEST_F(SupportReportDelivery, AnUnconfiguredTrackerQueuesTheReportWithBackOff) {
  // An empty DSN is read as not configured. The report is queued as if a post had failed and
  // counts one attempt.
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
  // The first failure schedules the next try 120 seconds after the send's clock reading.
  EXPECT_EQ(entries[0].next_attempt_unix_seconds, t + 120);
  // Pretty-printed, keys in their declared order.
  std::string text = testkit::read_file(queue_file()).value_or("");
  // Layout is two-space indentation, the payload first and report_id first within it, with
  // attempts and then next_attempt_unix_seconds closing each entry.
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
  // Delay by the attempt count after the failure: 1 → 120, 2 → 300, 3 → 600, 4 → 1800, and 5 or
  // more → 3600. At the uint32 maximum, attempts stay at the maximum instead of wrapping to 0.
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
    // Each next time is t - i, so every entry here is due or overdue. Each id is refused, so every
    // one of them fails once.
    entries.push_back(stored("rep_due" + std::to_string(i), cases[i].attempts_before, t - i));
    refuse("rep_due" + std::to_string(i));
  }
  // Not due yet: kept exactly as it is, in its place.
  entries.insert(entries.begin() + 2, stored("rep_later", 3, t + 1));
  store(entries);

  auto result = send();
  EXPECT_TRUE(result.sent);

  auto after = queue();
  // The new report was accepted and never queued. The queue keeps the eight refused entries plus
  // rep_later.
  ASSERT_EQ(after.size(), std::size(cases) + 1);
  EXPECT_EQ(after[2], stored("rep_later", 3, t + 1));
  after.erase(after.begin() + 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].payload.report_id, "rep_due" + std::to_string(i));
    EXPECT_EQ(after[i].attempts, cases[i].attempts_after);
    // The new time counts from the flush's clock reading t, not from the entry's old next time. An
    // overdue entry at t - 7 with attempts 5 becomes t + 3600.
    EXPECT_EQ(after[i].next_attempt_unix_seconds, t + cases[i].delay);
  }
  // Eight due posts plus the new report; rep_later is never posted.
  EXPECT_EQ(tracker_->request_count(), std::size(cases) + 1);
}

TEST_F(SupportReportDelivery, AQueuedReportIsRetriedOnlyOnceItIsDue) {
  refuse("rep_");  // every support report, for the first one
  auto first = send();
  ASSERT_TRUE(first.queued);
  {
    std::lock_guard lock(mutex_);
    // From now on only the first report is refused, so each later new report goes through and the
    // queue keeps just the first.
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
    // An entry that is not due is left exactly as it was, attempts and next time included.
    EXPECT_EQ(queue(), before);
    EXPECT_EQ(posted_ids(), std::vector<std::string>{early.report_id});
    // Due: tried once more and due again after the next delay.
    env().advance(1s);
    tracker_->clear_requests();
    auto due = send();
    // The due queued report is posted before the send's own new report.
    EXPECT_EQ(posted_ids(), (std::vector<std::string>{first.report_id, due.report_id}));
    auto after = queue();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].attempts, attempts + 1);
    // The attempt count has just become attempts + 1, so delays[attempts] is the delay after that
    // failure.
    EXPECT_EQ(after[0].next_attempt_unix_seconds, now() + delays[attempts]);
  }
}

TEST_F(SupportReportDelivery, TheQueueKeepsTheSixteenNewestReports) {
  env().set_var("MARROWBY_SENTRY_DSN", "");
  std::vector<QueuedSupportReport> entries;
  // 16 entries, none due for 600 seconds, fill the queue. With no DSN the new report must be
  // queued too.
  for (int i = 0; i < 16; ++i) entries.push_back(stored("rep_old" + std::to_string(i), 1, now() + 600));
  store(entries);
  testing::internal::CaptureStderr();
  auto result = send();
  // The queued-because line on stderr is captured only to keep it out of the test output.
  testing::internal::GetCapturedStderr();
  auto after = queue();
  ASSERT_EQ(after.size(), 16u);
  // The oldest entry, rep_old0, is dropped. The rest shift down one place and the new report is
  // appended last, so the queue still holds 16.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(after[i].payload.report_id, "rep_old" + std::to_string(i + 1));
  EXPECT_EQ(after[15].payload.report_id, result.report_id);
  EXPECT_TRUE(result.queued);
}

TEST_F(SupportReportDelivery, OneFlushDeliversSomeAndReschedulesOthers) {
  const std::uint64_t t = now();
  // rep_refused fails and goes from 2 attempts to 3, due again in 600 s. rep_taken is accepted and
  // leaves the queue. rep_waiting is 50 s short of due and stays as it is.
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
  // Copies the good entry with a new id and an arbitrary attempts value, so each bad entry differs
  // from the good one only in attempts.
  auto with = [&](const char* id, OrderedJson attempts) {
    OrderedJson entry = good;
    entry["payload"]["report_id"] = id;
    entry["attempts"] = std::move(attempts);
    return entry;
  };
  OrderedJson missing_attempts = with("rep_bad0", 0);
  missing_attempts.erase("attempts");
  // Attempts as a string, attempts negative, and attempts missing: each of these three entries is
  // rejected, while the good one between them is read.
  const std::string mixed =
      dump_compact(OrderedJson::array({with("rep_bad1", "x"), good, with("rep_bad2", -1), missing_attempts}));
  struct Case {
    std::string text;
    std::vector<QueuedSupportReport> entries;
  };
  // A text that is not JSON, an object, or an array whose element is not an entry all read as an
  // empty queue.
  const Case cases[] = {
      {mixed, {kept}},
      {"not json", {}},
      {"{}", {}},
      {"[1]", {}},
  };
  // The clock does not move inside the loop, so every case expects its copy under this same name.
  // The folder is wiped between cases.
  const std::filesystem::path copy =
      queue_file().parent_path() / ("support-report-queue.json.corrupt-" + std::to_string(now()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    std::filesystem::remove_all(queue_file().parent_path());
    ASSERT_TRUE(testkit::create_folders(queue_file().parent_path()));
    ASSERT_TRUE(testkit::write_file(queue_file(), c.text));
    // Reading alone already drops the malformed entries.
    EXPECT_EQ(queue(), c.entries);
    tracker_->clear_requests();
    ::testing::internal::CaptureStderr();
    auto result = send();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.sent);
    // Only the new report is posted; the kept entry is not due.
    EXPECT_EQ(tracker_->request_count(), 1u);
    EXPECT_EQ(queue(), c.entries);
    // The copy holds the file's bytes exactly as they were before the save replaced them.
    EXPECT_EQ(testkit::read_file(copy).value_or("<no copy>"), c.text);
  }
}

// A flush spends at most kSupportReportFlushBudget delivering, however many
// reports are due and however long the tracker takes: the entries it does
// not reach stay as they were, due for the next flush.
TEST_F(SupportReportDelivery, AFlushEndsWhenItsTimeIsSpent) {
  // Each post takes four seconds of the door's clock and fails.
  tracker_->set_handler([this](const RecordedRequest&) {
    // The handler advances the same clock the flush reads, so the flush sees four seconds pass per
    // post.
    env().advance(4s);
    return TestResponse::text(503, "busy");
  });
  const std::uint64_t t = now();
  std::vector<QueuedSupportReport> due;
  // Fifteen due entries plus the new report make 16, the queue's full size, so nothing is dropped.
  for (int i = 0; i < 15; ++i) due.push_back(stored("rep_due" + std::to_string(i), 0, t - 100));
  store(due);
  auto result = send();
  // The budget ran out before the new report's own post, so it is queued without having been
  // tried.
  EXPECT_TRUE(result.queued);
  // Posts start at 0, 4 and 8 seconds; at 12 the ten seconds are spent.
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{"rep_due0", "rep_due1", "rep_due2"}));
  auto after = queue();
  ASSERT_EQ(after.size(), 16u);
  // The three tried entries share next = t + 120, though their posts ended at t+4, t+8 and t+12.
  // The delay counts from the flush's clock reading.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(after[i], stored("rep_due" + std::to_string(i), 1, t + 120)) << i;
  for (std::size_t i = 3; i < 15; ++i) EXPECT_EQ(after[i], due[i]) << i;
  EXPECT_EQ(after[15].payload.report_id, result.report_id);
  // Never posted, so it counts no attempts.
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
  // The detail is cut to 8000 bytes and the marker added. Every character before the marker is
  // ASCII, so bytes and characters agree.
  EXPECT_EQ(detail.size(), 8000 + issue_reporting::kTruncatedMarker.size());  // ASCII before the marker
  // Breadcrumbs are not cut by the detail cap; all twelve arrive.
  EXPECT_EQ((*event)["breadcrumbs"]["values"].size(), 12u);
}

TEST_F(SupportReportDelivery, AFailedSaveEndsTheCallWithItsText) {
  // Every rename onto the queue file fails. The report is saved before any post, so the failed
  // save ends the call.
  env().fail_renames_to(queue_file(), "No space left on device (os error 28)");
  auto r = send_support_report(env(), consenting(), summary_);
  ASSERT_FALSE(r);
  // The error is the queue file's path followed by the failure's own text.
  EXPECT_EQ(r.error(), queue_file().string() + ": No space left on device (os error 28)");
  EXPECT_EQ(tracker_->request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(queue_file()));
}

// Whether the report went out is what its own post answered: a queue file
// that cannot be read back never makes a report that was never posted read
// as sent.
TEST_F(SupportReportDelivery, AnUnreadableQueueNeverAnswersSentForAReportNotPosted) {
  env().fail_reads_of(queue_file(), "Permission denied (os error 13)");
  auto result = send();
  // The report is queued but not posted while the queue cannot be read; the tracker sees nothing.
  EXPECT_TRUE(result.queued);
  EXPECT_FALSE(result.sent);
  EXPECT_EQ(result.message, "Support report queued (will retry).");
  EXPECT_EQ(tracker_->request_count(), 0u);
  env().clear_failures();
  // Once reads work again, the queue holds exactly the report this send answered with.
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
  // Renames onto the queue file fail only once the tracker has taken a post. The save made before
  // the flush succeeds, and the save after it fails.
  env().fail_renames_to([&, file = queue_file()](const std::filesystem::path& p) { return posted && p == file; },
                        "No space left on device (os error 28)");
  auto first = send_support_report(env(), consenting(), summary_);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), queue_file().string() + ": No space left on device (os error 28)");
  auto listed = queue();
  ASSERT_EQ(listed.size(), 1u);  // the file still lists the delivered report
  env().clear_failures();

  // In a new second, the queue that still names the delivered report is read again.
  env().advance(1s);
  auto second = send();
  EXPECT_TRUE(second.sent);
  // posted_ids covers both sends, since requests were never cleared. The delivered report appears
  // once and the second send posted only its own report.
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{listed[0].payload.report_id, second.report_id}));
  // The listed report is gone from the queue even though the second send did not post it.
  EXPECT_EQ(testkit::read_file(queue_file()).value_or("?"), "[]");
}

TEST_F(SupportReportDelivery, TwoReportsInOneSecondAreTwoReportsForTheTracker) {
  auto a = send();
  auto b = send();
  EXPECT_NE(a.report_id, b.report_id);
  for (const auto& id : {a.report_id, b.report_id}) {
    // Sixteen characters: rep_ followed by twelve lowercase hex digits, checked from index 4.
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
  // All reports are refused, so the first one is queued.
  refuse("rep_");
  auto first = send();
  ASSERT_TRUE(first.queued);
  auto posted_event = [this](std::size_t n) {
    auto posts = tracker_->requests();
    EXPECT_GT(posts.size(), n);
    auto header = parse_strict_json(lines_of(posts.at(n).body).at(0));
    auto event = parse_strict_json(lines_of(posts.at(n).body).at(2));
    EXPECT_TRUE(header && event);
    // The envelope header and the event inside must carry the same event id.
    EXPECT_EQ((*header)["event_id"], (*event)["event_id"]);
    return *event;
  };
  const Json attempt_one = posted_event(0);

  // Changes what the next attempt carries in extra.kpis, as the inequality below checks. The
  // retry's content differs while its event id must not.
  config::ConfigStore(env(), data_root()).record_diagnostics_export();
  {
    std::lock_guard lock(mutex_);
    refused_.clear();
  }
  // The clock moves exactly to the queued entry's next time, which makes it due.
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
  // A third report in the same second still gets an event id of its own.
  EXPECT_NE(posted_event(2)["event_id"], posted_event(1)["event_id"]);
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(third.sent);
}

TEST_F(SupportReportDelivery, StatusesFrom400To599AreFailedAttempts) {
  struct Case {
    int status;
    bool sent;
  };
  // 200 through 399, redirects included, count as sent. 400 through 599, 429 among them, are
  // failed attempts that queue the report.
  const Case cases[] = {{200, true},  {204, true},  {302, true},  {399, true}, {400, false},
                        {404, false}, {429, false}, {500, false}, {599, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    tracker_->set_handler([status = c.status](const RecordedRequest&) { return TestResponse::text(status, ""); });
    // Each case starts from an empty queue so the size check sees only this case's report.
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
    // The server holds its answer for 30 seconds. The sender gives up first, and that counts as a
    // failed attempt.
    r.delay = 30s;
    return r;
  });
  auto result = send();
  EXPECT_TRUE(result.queued);
  auto entries = queue();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].attempts, 1u);
}

// Sends that overlap within one process each find the queue as the one
// before left it: every report answered as queued is in the queue afterwards,
// and each was posted once.
TEST_F(SupportReportDelivery, OverlappingSendsKeepEveryQueuedReport) {
  // Every post is refused, so every report is queued after its own first post. The clock does not
  // move, so entries that other senders queued stay 120 s from due and are never posted twice.
  tracker_->set_handler([](const RecordedRequest&) { return TestResponse::text(429, "slow down"); });
  constexpr int kSenders = 8;
  const config::AppConfig cfg = consenting();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    store({});
    tracker_->clear_requests();
    // Each thread writes only its own preallocated slot.
    std::vector<Result<SupportReportResult>> results(kSenders);
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i)
      senders.emplace_back([&, i] { results[i] = send_support_report(env(), cfg, summary_); });
    for (auto& t : senders) t.join();

    std::multiset<std::string> answered;
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->message, kSupportReportQueued);
      answered.insert(r->report_id);
    }
    std::multiset<std::string> queued;
    for (const auto& e : queue()) queued.insert(e.payload.report_id);
    // Multisets: a report lost from the queue, or one queued twice, makes these differ.
    EXPECT_EQ(queued, answered);
    auto posted = posted_ids();
    EXPECT_EQ(std::multiset<std::string>(posted.begin(), posted.end()), answered);
  }
}

// One entry whose text does not read costs only itself: the three due
// reports beside it are posted, and the file as it was is kept beside.
TEST_F(SupportReportDelivery, AnEntryWhoseTextDoesNotReadCostsOnlyItself) {
  const std::uint64_t t = now();
  // An entry due at t - 10 with 0 attempts. The cases below each damage a copy of its text.
  const std::string bad = dump_compact(queued_support_report_to_json(stored("rep_bad", 0, t - 10)));
  auto replaced = [&bad](std::string_view what, std::string_view with) {
    std::string out = bad;
    const auto at = out.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    // Replaces only the first occurrence of `what`.
    return out.replace(at, what.size(), with);
  };
  auto deep = [&](std::size_t levels) {
    // Adds a "deep" key holding `levels` nested empty arrays in front of "payload".
    return replaced(R"({"payload")",
                    R"({"deep":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"payload")");
  };
  struct Case {
    const char* name;
    std::string element;
  };
  const Case cases[] = {
      {"a key repeated in the record", replaced(R"("attempts":0)", R"("attempts":0,"attempts":0)")},
      {"a key repeated in the payload", replaced(R"("report_id")", R"("report_id":"rep_x","report_id")")},
      {"a lone surrogate", replaced(R"("rep_bad")", R"("rep_\ud800")")},
      {"a byte that is not UTF-8", replaced(R"("rep_bad")", "\"rep_\xff\"")},
      {"nesting past the depth limit", deep(kMaxJsonDepth + 10)},
      {"nesting far past the depth limit", deep(200'000)},
      {"a number where an entry goes", "17"},
  };
  // Three entries all due, with varied attempt counts, so all three are posted and leave the
  // queue.
  const std::vector<QueuedSupportReport> good = {stored("rep_a", 0, t - 10), stored("rep_b", 3, t - 10),
                                                 stored("rep_c", 1, t - 10)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The damaged element sits between good[0] and good[1], so the entries on both sides of it
    // must still be read.
    const std::string text = "[\n" + dump_pretty(queued_support_report_to_json(good[0])) + ",\n" + c.element + ",\n" +
                             dump_pretty(queued_support_report_to_json(good[1])) + ",\n" +
                             dump_pretty(queued_support_report_to_json(good[2])) + "\n]";
    write_queue_text(text);
    // Reading skips just the damaged element and keeps the other three in order.
    EXPECT_EQ(queue(), good);
    tracker_->clear_requests();
    ::testing::internal::CaptureStderr();
    auto result = send();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.sent);
    // Posts follow queue order, then the new report.
    EXPECT_EQ(posted_ids(), (std::vector<std::string>{"rep_a", "rep_b", "rep_c", result.report_id}));
    EXPECT_EQ(testkit::read_file(queue_file()).value_or("?"), "[]");
    // Exactly one copy is kept, named by the current second and holding the whole original text.
    EXPECT_EQ(
        kept_copies(),
        (std::map<std::string, std::string>{{"support-report-queue.json.corrupt-" + std::to_string(now()), text}}));
  }
}

// The queue's own records refuse a key met twice; what they do not list is
// skipped whatever it holds, and the events inside read as the log reads
// them.
TEST_F(SupportReportDelivery, KeysNotListedAreSkippedWhateverTheyHold) {
  const auto cfg = consenting();
  QueuedSupportReport entry = stored("rep_keys", 2, 1700000600);
  // An event with kind-specific and runtime keys, so keys can be repeated at each level of
  // nesting.
  entry.payload.recent_events = {testing_env::service_exit_event(env(), cfg, "web", 1700000500)};
  const std::string text = dump_compact(queued_support_report_to_json(entry));
  const std::string event_text = issue_reporting::encode_issue_event_compact(entry.payload.recent_events[0]).value();
  struct Case {
    const char* name;
    std::string_view before;  // the first text before which `insert` goes
    std::string insert;
    bool in_event;
    bool reads;
  };
  // Duplicate keys at two levels inside a value. Under an unknown key it is skipped without being
  // checked.
  const std::string twice = R"({"a":1,"a":{"b":2,"b":3}})";
  const Case cases[] = {
      {"unknown key of the entry", R"("payload":)", R"("extra":)" + twice + ",", false, true},
      {"unknown key of the entry, twice", R"("payload":)", R"("extra":1,"extra":)" + twice + ",", false, true},
      {"unknown key of the payload", R"("report_id":)", R"("extra":)" + twice + ",", false, true},
      {"unknown key of the summary", R"("app_version":)", R"("extra":)" + twice + ",", false, true},
      {"unknown key of an event", R"("t_unix_seconds":1700000500)", R"("extra":)" + twice + ",", true, true},
      {"entry key twice", R"("attempts":)", R"("attempts":2,)", false, false},
      {"payload key twice", R"("t_unix_seconds":1700000000)", R"("t_unix_seconds":1700000000,)", false, false},
      {"summary key twice", R"("mir_beat_this_status":)", R"("mir_beat_this_status":"Missing",)", false, false},
      {"service twice", R"("web":)", R"("web":"unknown",)", false, false},
      {"event key twice", R"("message":)", R"("message":"m",)", true, false},
      {"event kind key twice", R"("service":"web")", R"("service":"web",)", true, false},
      {"event runtime key twice", R"("arch":)", R"("arch":"x",)", true, false},
  };
  auto inserted = [](std::string text, const Case& c) {
    const auto at = text.find(c.before);
    EXPECT_NE(at, std::string::npos) << c.before;
    // If `before` is not found the text is returned unchanged, and the expectation above records
    // the failure.
    return at == std::string::npos ? text : text.insert(at, c.insert);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An event reads inside a report as it reads alone in the recent-events log.
    if (c.in_event) {
      // The same change made to the event alone must decode or fail just as it does inside the
      // report.
      EXPECT_EQ(issue_reporting::decode_issue_event(inserted(event_text, c)).has_value(), c.reads);
    }
    const std::string changed = inserted(text, c);
    // Reads the text straight from memory, returning the entries that read and whether anything
    // else was wrong.
    auto read = read_support_report_queue("[" + changed + "]");
    // A repeated known key makes the entry unreadable and marks the queue damaged. An unknown key,
    // even a repeated one, leaves the entry readable and the queue clean.
    EXPECT_EQ(read.damaged, !c.reads) << changed;
    EXPECT_EQ(read.entries, c.reads ? std::vector<QueuedSupportReport>{entry} : std::vector<QueuedSupportReport>{});
  }
}

// The array's elements are found by their brackets and strings alone: what
// lies around and between them decides only whether the text read whole.
TEST_F(SupportReportDelivery, TheQueueTextIsSplitIntoItsEntriesBeforeTheyAreRead) {
  QueuedSupportReport tricky = stored("rep_two", 0, 5);
  tricky.payload.diagnostics.app_version = R"(a"],[{,\"}]]}\)";  // quotes, brackets and escapes in a string
  const QueuedSupportReport one = stored("rep_one", 0, 5);
  const std::string a = dump_compact(queued_support_report_to_json(one));
  const std::string b = dump_compact(queued_support_report_to_json(tricky));
  struct Case {
    const char* name;
    std::string text;
    std::vector<QueuedSupportReport> entries;
    bool damaged;
  };
  // Entries read before or around a fault are kept while the text is still marked damaged. A
  // byte-order mark or a non-array top level yields nothing at all.
  const Case cases[] = {
      {"empty", "[]", {}, false},
      {"empty with white space", " \n[ \t\r\n] \n", {}, false},
      {"two", "[" + a + "," + b + "]", {one, tricky}, false},
      {"pretty",
       dump_pretty(OrderedJson::array({queued_support_report_to_json(one), queued_support_report_to_json(tricky)})),
       {one, tricky},
       false},
      {"end missing", "[" + a + "," + b, {one, tricky}, true},
      {"cut inside the second", "[" + a + "," + b.substr(0, b.size() / 2), {one}, true},
      {"cut inside a string", "[" + a + "," + b.substr(0, b.find("a\\\"")), {one}, true},
      {"empty element", "[" + a + ",," + b + "]", {one, tricky}, true},
      {"comma at the end", "[" + a + ",]", {one}, true},
      {"text after the end", "[" + a + "] x", {one}, true},
      {"a bracket after the end", "[" + a + "]]", {one}, true},
      {"stray closing brace", "[" + a + ",}," + b + "]", {one, tricky}, true},
      {"not UTF-8 between entries", "[" + a + ",\xff\xfe," + b + "]", {one, tricky}, true},
      {"an array of arrays", "[[" + a + "]," + b + "]", {tricky}, true},
      {"byte-order mark", "\xEF\xBB\xBF[" + a + "]", {}, true},
      {"an object", "{\"x\":[" + a + "]}", {}, true},
      {"nothing", "", {}, true},
      {"white space only", " \n", {}, true},
      {"only the start", "[", {}, true},
      {"deep at the top", std::string(300'000, '['), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_support_report_queue(c.text);
    EXPECT_EQ(read.entries, c.entries);
    EXPECT_EQ(read.damaged, c.damaged);
  }
}

// A damaged queue whose save keeps failing is offered for keeping on every
// send: its bytes are kept once.
TEST_F(SupportReportDelivery, ADamagedQueueIsKeptOnceHoweverOftenItsSaveFails) {
  // A 2 MiB array whose only element is the number 17, so the whole file is damaged.
  const std::string damaged = "[" + std::string(2 * 1024 * 1024, ' ') + "17]";
  write_queue_text(damaged);
  env().fail_renames_to(queue_file(), "No space left on device (os error 28)");
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    ::testing::internal::CaptureStderr();
    auto r = send_support_report(env(), consenting(), summary_);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), queue_file().string() + ": No space left on device (os error 28)");
    // Each try falls in a new second, so a copy per try would get a name of its own. A single copy
    // shows the bytes were kept only once.
    env().advance(1s);
  }
  auto kept = kept_copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->second, damaged);
  EXPECT_EQ(tracker_->request_count(), 0u);
}

// An issue-reporting folder that is a link leads outside the data root:
// nothing there is read, replaced, kept or sent.
TEST_F(SupportReportDelivery, ALinkedIssueReportingFolderIsRefused) {
  const std::filesystem::path outside = root() / "outside";
  const std::filesystem::path folder = data_root() / "issue-reporting";
  ASSERT_TRUE(testkit::create_folders(outside));
  // The linked target holds one due entry and a damaged element, so any read, flush or copy
  // through the link would leave a trace in it.
  ASSERT_TRUE(testkit::write_file(
      outside / "support-report-queue.json",
      "[" + dump_compact(queued_support_report_to_json(stored("rep_outside", 0, now() - 10))) + ",17]"));
  ASSERT_TRUE(testkit::write_file(outside / "recent-events.jsonl",
                                  issue_reporting::encode_issue_event_compact(
                                      testing_env::service_exit_event(env(), consenting(), "web", now() - 60))
                                          .value() +
                                      "\n"));
  // The issue-reporting folder inside the data root becomes a link to `outside`.
  std::filesystem::create_symlink(outside, folder);
  const auto before = testkit::folder_tree(outside);
  const std::string refusal = folder.string() +
                              " is a symbolic link: the shell writes only inside the data root's own folders. Remove "
                              "the link to continue.";

  auto sent = send_support_report(env(), consenting(), summary_);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), refusal);
  // A direct save is refused with the same text as the send.
  auto saved = save_support_report_queue(env(), data_root(), {stored("rep_new", 0, now())});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), refusal);
  // Loading through the link yields an empty queue rather than the entry in `outside`.
  EXPECT_TRUE(queue().empty());

  EXPECT_EQ(tracker_->request_count(), 0u);
  // No file in the target was written, replaced or added.
  EXPECT_EQ(testkit::folder_tree(outside), before);
  EXPECT_TRUE(std::filesystem::is_symlink(folder));
}

// Every failure of the queue's file work names what it failed on.
TEST_F(SupportReportDelivery, FailuresNameTheirPath) {
  const std::filesystem::path folder = queue_file().parent_path();
  const std::filesystem::path lock_file = folder / "support-report-queue.json.lock";
  struct Case {
    const char* name;
    std::filesystem::path in_the_way;  // a folder here, or a file when it is `folder`
    std::string error;
  };
  const Case cases[] = {
      {"queue file", queue_file(), queue_file().string() + ": Is a directory (os error 21)"},
      {"lock file", lock_file, lock_file.string() + ": Is a directory (os error 21)"},
      {"folder", folder, folder.string() + ": File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    // A plain file at the folder's path blocks creating the folder; otherwise a folder is made
    // where the queue or lock file should go.
    if (c.in_the_way == folder) {
      ASSERT_TRUE(testkit::write_file(folder, "in the way"));
    } else {
      ASSERT_TRUE(testkit::create_folders(c.in_the_way));
    }
    auto r = send_support_report(env(), consenting(), summary_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // A direct save of an empty queue fails with the same path-named error as the send.
    auto saved = save_support_report_queue(env(), data_root(), {});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
  }
  EXPECT_EQ(tracker_->request_count(), 0u);
}

// Several marrowby-ctl processes send at once on one data root, against a
// tracker that refuses them all for now: every report answered as queued is
// in the queue afterwards, no send fails, and each report was posted once.
class SupportReportProcesses : public testing_env::DataRootTest {};

TEST_F(SupportReportProcesses, OverlappingProcessesKeepEveryQueuedReport) {
  // Separate ctl processes post here, so the tracker's requests collect posts from all of them.
  HttpTestServer tracker([](const RecordedRequest&) { return TestResponse::text(429, "slow down"); });
  const std::string dsn = "http://publickey@127.0.0.1:" + std::to_string(tracker.port()) + "/42";
  const std::filesystem::path home = root() / "ctl";
  // Consent is set through the ctl, so the processes below read it from their own data.
  auto consent = testing_env::run_ctl(home, dsn, {"invoke", "set_issue_reporting_consent", R"({"enabled":true})"});
  ASSERT_EQ(consent.status, 0) << consent.err;
  const std::filesystem::path data_root = home / "data" / "marrowby-desktop";
  // The processes run on the real file system and clock, so the queue is read back through a real
  // env.
  platform::PosixEnv system;

  constexpr int kProcesses = 8;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each round starts with no queue file.
    std::filesystem::remove(support_report_queue_path(data_root));
    tracker.clear_requests();
    std::vector<testing_env::CtlOutcome> outcomes(kProcesses);
    std::vector<std::thread> runs;
    for (int i = 0; i < kProcesses; ++i) {
      runs.emplace_back([&, i] {
        // Each run is given its own name, send-0 to send-7.
        outcomes[i] = testing_env::run_ctl(home, dsn, {"invoke", "send_diagnostics_now"}, "send-" + std::to_string(i));
      });
    }
    for (auto& t : runs) t.join();

    std::multiset<std::string> answered;
    for (const auto& o : outcomes) {
      EXPECT_EQ(o.status, 0) << o.out << o.err;
      auto answer = parse_strict_json(o.out);
      ASSERT_TRUE(answer) << o.out << o.err;
      // Every process answers with the queued message, since every post is refused.
      EXPECT_EQ((*answer).value("message", ""), kSupportReportQueued) << o.out;
      answered.insert((*answer).value("report_id", ""));
    }
    std::multiset<std::string> queued;
    for (const auto& e : load_support_report_queue(system, data_root)) queued.insert(e.payload.report_id);
    EXPECT_EQ(queued, answered);
    std::multiset<std::string> posted;
    for (const auto& r : tracker.requests()) {
      auto event = parse_strict_json(lines_of(r.body).at(2));
      posted.insert(event ? (*event)["tags"].value("report_id", "?") : "?");
    }
    EXPECT_EQ(posted, answered);
  }
}

}  // namespace
}  // namespace marrowby::issue_reporting_sentry
