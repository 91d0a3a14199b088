// Delivery of recorded events to a loopback stand-in for the issue tracker.
#include "issue_reporting_sentry/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "issue_reporting/builders.h"
#include "issue_reporting/recent_events.h"
#include "issue_reporting_sentry/envelope.h"
#include "test_env.h"
#include "testkit/files.h"
#include "testkit/http_test_server.h"

namespace marrowby::issue_reporting_sentry {

using testkit::read_file;

namespace {

using namespace std::chrono_literals;
using issue_reporting::IssueEvent;
using testkit::HttpTestServer;
using testkit::RecordedRequest;
using testkit::TestResponse;

using testing_env::lines_of;

class Delivery : public testing_env::DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    tracker_ = std::make_unique<HttpTestServer>(
        [](const RecordedRequest&) { return TestResponse::json(200, R"({"id":"x"})"); });
    env().set_var("MARROWBY_SENTRY_DSN", "http://publickey@127.0.0.1:" + std::to_string(tracker_->port()) + "/42");
  }
  void TearDown() override {
    // As the shell does on its way out: every delivery thread is joined.
    EXPECT_TRUE(finish_deliveries(env()));
    tracker_.reset();
    DataRootTest::TearDown();
  }
  config::AppConfig consenting(bool consent) {
    auto c = config();
    c.issue_reporting_opt_in = consent;
    return c;
  }
  IssueEvent crash_of(const std::string& service, std::uint64_t t = 1700000300) {
    return testing_env::service_exit_event(env(), config(), service, t);
  }
  // Records a marker with consent and waits until every post has ended, so
  // that anything sent before it has arrived too; answers the requests seen.
  std::vector<RecordedRequest> after_marker() {
    IssueEvent marker = issue_reporting::build_issue_event(
        1, issue_reporting::IssueSeverity::info, issue_reporting::Crash{"marker", std::nullopt}, "marker", std::nullopt,
        {}, issue_reporting::collect_runtime_metadata(env(), config()), {}, std::nullopt);
    record_issue_event(env(), consenting(true), "test", marker);
    // The posts end within their time-out; the door's clock never has to move.
    EXPECT_TRUE(finish_deliveries(env()));
    return tracker_->requests();
  }

  std::unique_ptr<HttpTestServer> tracker_;
};

TEST_F(Delivery, ConsentedEventArrivesAsAnEnvelope) {
  auto cfg = consenting(true);
  IssueEvent event = crash_of("web");
  std::string id = issue_event_id(event);
  testing::internal::CaptureStderr();
  record_issue_event(env(), cfg, "crash-monitor", event);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(tracker_->wait_for_requests(1));

  auto req = tracker_->requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/42/envelope/");
  EXPECT_EQ(req.query, "sentry_key=publickey&sentry_client=marrowby-desktop/0.2.9");
  EXPECT_EQ(req.header("Content-Type"), "application/x-sentry-envelope");
  ASSERT_TRUE(req.body.ends_with("\n"));
  auto lines = lines_of(req.body);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"event_id":")" + id + R"("})");
  EXPECT_EQ(lines[1], R"({"type":"event"})");
  auto body = parse_strict_json(lines[2]);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ((*body)["event_id"], id);
  EXPECT_EQ((*body)["message"]["formatted"], "Service 'web' exited unexpectedly (code=1).");
  EXPECT_EQ((*body)["level"], "error");
  EXPECT_EQ((*body)["environment"], "production");
  EXPECT_EQ((*body)["tags"]["service"], "web");
  EXPECT_EQ((*body)["tags"]["event_kind"], "service_failure");
  EXPECT_EQ((*body)["timestamp"], 1700000300);
  EXPECT_EQ(dump_compact(*body), lines[2]);  // keys already in ascending order

  auto logged = issue_reporting::read_recent_events(env(), cfg, 12);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], event);
}

TEST_F(Delivery, WithoutConsentNothingIsSentAndTheConsoleSaysWhy) {
  auto cfg = consenting(false);
  testing::internal::CaptureStderr();
  record_issue_event(env(), cfg, "startup",
                     testing_env::start_failure_event(env(), cfg, 1700000400, "Failed to spawn web"));
  record_issue_event(env(), cfg, "crash-monitor", crash_of("analysis"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[issue-reporting:startup] dropped startup_failure because Optional issue reporting is disabled by user "
            "consent.\n"
            "[issue-reporting:crash-monitor] dropped service_failure because Optional issue reporting is disabled "
            "by user consent.\n");
  EXPECT_EQ(issue_reporting::read_recent_events(env(), cfg, 12).size(), 2u);

  auto seen = after_marker();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find(R"("formatted":"marker")"), std::string::npos);
}

TEST_F(Delivery, BlankAddressMeansNoDeliveryAtAll) {
  for (const char* blank : {"", "  \t"}) {
    env().set_var("MARROWBY_SENTRY_DSN", blank);
    auto cfg = consenting(true);
    testing::internal::CaptureStderr();
    record_issue_event(env(), cfg, "crash-monitor", crash_of("web"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[issue-reporting:crash-monitor] dropped service_failure because Remote issue reporting is not "
              "configured: invalid Sentry DSN.\n");
  }
  env().set_var("MARROWBY_SENTRY_DSN", "http://publickey@127.0.0.1:" + std::to_string(tracker_->port()) + "/42");
  auto seen = after_marker();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find(R"("formatted":"marker")"), std::string::npos);
  EXPECT_EQ(issue_reporting::read_recent_events(env(), config(), 12).size(), 3u);
}

TEST_F(Delivery, TwoCrashesInOneSecondArriveWithDistinctIds) {
  auto cfg = consenting(true);
  record_issue_event(env(), cfg, "crash-monitor", crash_of("web", 1700000500));
  record_issue_event(env(), cfg, "crash-monitor", crash_of("analysis", 1700000500));
  ASSERT_TRUE(tracker_->wait_for_requests(2));
  std::set<std::string> ids;
  for (const auto& r : tracker_->requests()) ids.insert(lines_of(r.body).at(0));
  EXPECT_EQ(ids.size(), 2u);
}

TEST_F(Delivery, SecretsInEventTextsNeverLeaveUnredacted) {
  auto cfg = consenting(true);
  std::string error =
      "Failed to fetch https://user:hunter2@cdn.example/p.tar?token=s3cr3t from https://0123abcd@o1.ingest.example/7";
  record_issue_event(env(), cfg, "startup", testing_env::start_failure_event(env(), cfg, 1700000600, error));
  ASSERT_TRUE(tracker_->wait_for_requests(1));
  std::string sent = tracker_->requests()[0].body;
  std::string logged = read_file(issue_reporting::recent_events_path(cfg)).value_or("");
  for (const std::string& text : {sent, logged}) {
    for (const char* secret : {"hunter2", "s3cr3t", "0123abcd"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_NE(text.find("token=<redacted>"), std::string::npos);
  }
}

TEST_F(Delivery, TrackerFailuresAreIgnored) {
  // The count lives as long as the handler: a delivery that is still posting
  // when the test body ends reaches it until the tear-down joins it.
  auto calls = std::make_shared<std::atomic<int>>(0);
  tracker_->set_handler([calls](const RecordedRequest&) {
    TestResponse r;
    if ((*calls)++ == 0) {
      r.status = 500;
    } else {
      r.close_without_response = true;
    }
    return r;
  });
  auto cfg = consenting(true);
  testing::internal::CaptureStderr();
  record_issue_event(env(), cfg, "crash-monitor", crash_of("web", 1700000700));
  record_issue_event(env(), cfg, "crash-monitor", crash_of("analysis", 1700000701));
  ASSERT_TRUE(tracker_->wait_for_requests(2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(issue_reporting::read_recent_events(env(), cfg, 12).size(), 2u);
}

TEST_F(Delivery, PostingGivesUpOnATrackerThatNeverAnswers) {
  tracker_->set_handler([](const RecordedRequest&) {
    TestResponse r;
    r.delay = 30s;
    return r;
  });
  // Returns (after its time-out) although the tracker keeps the request open.
  post_sentry_envelope(tracker_->url("/api/42/envelope/"), "{}\n");
  EXPECT_EQ(tracker_->request_count(), 1u);
}

// A tracker that holds every request until the test lets it answer; it lets
// go when it goes out of scope, so that no handler is left waiting.
class HeldTracker {
 public:
  explicit HeldTracker(HttpTestServer& server) : held_(std::make_shared<Held>()) {
    server.set_handler([held = held_](const RecordedRequest&) {
      std::unique_lock lock(held->mutex);
      held->changed.wait(lock, [&] { return held->released; });
      return TestResponse::json(200, R"({"id":"x"})");
    });
  }
  ~HeldTracker() { release(); }
  void release() {
    {
      std::lock_guard lock(held_->mutex);
      held_->released = true;
    }
    held_->changed.notify_all();
  }

 private:
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };
  std::shared_ptr<Held> held_;
};

// The wait measures its limit on the door's clock, and it ends at once when
// the last post ends, the clock standing still.
TEST_F(Delivery, WaitingForDeliveriesFollowsTheDoorsClockAndTheirEnd) {
  ASSERT_TRUE(finish_deliveries(env()));  // those of earlier tests have ended
  HeldTracker held(*tracker_);
  record_issue_event(env(), consenting(true), "crash-monitor", crash_of("web", 1700000800));
  ASSERT_TRUE(tracker_->wait_for_requests(1));

  auto within = std::async(std::launch::async, [&] { return wait_for_deliveries(env(), 100ms); });
  ASSERT_TRUE(env().wait_for_sleepers(1));
  env().advance(100ms);
  EXPECT_FALSE(within.get()) << "the tracker has not answered yet";

  auto until_end = std::async(std::launch::async, [&] { return wait_for_deliveries(env(), kDeliveryWaitLimit); });
  ASSERT_TRUE(env().wait_for_sleepers(1));
  held.release();
  EXPECT_TRUE(until_end.get());
  EXPECT_EQ(tracker_->request_count(), 1u);
}

// The way out of the process waits its limit on the door's clock and then
// joins the delivery that is still posting: once it returns, no post is
// under way any more, even one whose tracker never answered.
TEST_F(Delivery, FinishingJoinsAPostStillUnderWay) {
  tracker_->set_handler([](const RecordedRequest&) {
    TestResponse r;
    r.delay = 30s;
    return r;
  });
  record_issue_event(env(), consenting(true), "crash-monitor", crash_of("web", 1700000900));
  ASSERT_TRUE(tracker_->wait_for_requests(1));
  auto finished = std::async(std::launch::async, [&] { return finish_deliveries(env()); });
  ASSERT_TRUE(env().wait_for_sleepers(1));
  env().advance(kDeliveryWaitLimit);
  EXPECT_FALSE(finished.get()) << "the post was still under way at the limit";
  EXPECT_TRUE(wait_for_deliveries(env(), 0ms)) << "finishing returned before the post had ended";
}

// ---------------------------------------------------------------------------
// Delivery at the end of a real marrowby-ctl process

// A start that fails records a startup failure just before the command-line
// host ends. The tracker answers slowly (within the post's time-out): the
// process must still be there to take the answer, and must not crash under
// the delivery as it exits. Several processes at once, a few rounds.
TEST_F(Delivery, ReportOfTheLastCommandArrivesBeforeTheProcessEnds) {
  constexpr auto kSlowAnswer = 1500ms;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> answered;  // earliest moment of each answer
  tracker_->set_handler([&](const RecordedRequest&) {
    {
      std::lock_guard lock(mutex);
      answered.push_back(std::chrono::steady_clock::now() + kSlowAnswer);
    }
    TestResponse r = TestResponse::json(200, R"({"id":"x"})");
    r.delay = kSlowAnswer;
    return r;
  });
  const std::string dsn = "http://publickey@127.0.0.1:" + std::to_string(tracker_->port()) + "/42";
  constexpr int kParallel = 4;
  constexpr int kRounds = 3;

  std::vector<testing_env::CtlOutcome> outcomes;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<testing_env::CtlOutcome> these(kParallel);
    std::vector<std::thread> runs;
    for (int i = 0; i < kParallel; ++i) {
      runs.emplace_back([&, i] {
        auto home = root() / ("ctl-" + std::to_string(round) + "-" + std::to_string(i));
        auto consent =
            testing_env::run_ctl(home, dsn, {"invoke", "set_issue_reporting_consent", R"({"enabled":true})"});
        EXPECT_EQ(consent.status, 0) << consent.err;
        these[i] = testing_env::run_ctl(home, dsn, {"invoke", "start_services"});
      });
    }
    for (auto& t : runs) t.join();
    outcomes.insert(outcomes.end(), these.begin(), these.end());
  }

  auto requests = tracker_->requests();
  ASSERT_EQ(requests.size(), outcomes.size());
  for (const auto& r : requests) EXPECT_NE(r.body.find(R"("event_kind":"startup_failure")"), std::string::npos);
  std::lock_guard lock(mutex);
  ASSERT_EQ(answered.size(), outcomes.size());
  // Every process ended after the last answer it could have been waiting for
  // was sent: pair the n-th ending with the n-th answer, both in order.
  std::vector<std::chrono::steady_clock::time_point> ended;
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.signal, 0) << o.err;
    EXPECT_EQ(o.status, 1) << o.err;  // the start fails: no payload
    EXPECT_EQ(o.err.find("still being delivered"), std::string::npos) << o.err;
    ended.push_back(o.ended);
  }
  std::sort(ended.begin(), ended.end());
  std::sort(answered.begin(), answered.end());
  for (std::size_t i = 0; i < ended.size(); ++i) {
    EXPECT_GE(ended[i], answered[i])
        << "process " << i << " ended "
        << std::chrono::duration_cast<std::chrono::milliseconds>(answered[i] - ended[i]).count()
        << " ms before the answer";
  }
}

}  // namespace
}  // namespace marrowby::issue_reporting_sentry
