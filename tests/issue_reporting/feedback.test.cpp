// User feedback: reading the page's argument, the screenshot's limits, and
// the command end to end against a loopback stand-in for the issue tracker.
#include "issue_reporting_sentry/feedback.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "framework/headless_host.h"
#include "issue_reporting_sentry/commands.h"
#include "issue_reporting_sentry/envelope.h"
#include "test_env.h"
#include "testkit/http_test_server.h"

namespace marrowby::issue_reporting_sentry {
namespace {

using namespace std::chrono_literals;
using testing_env::lines_of;
using testkit::HttpTestServer;
using testkit::RecordedRequest;
using testkit::TestResponse;

// EVP_EncodeBlock writes 4 characters per 3 input bytes, padded, plus a terminating NUL, hence the
// +1. For example, 6 bytes need 8 + 1. The count it returns excludes the NUL, so the resize trims
// it.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Image-like bytes with every byte value in them, line feeds included.
std::string image_bytes(std::size_t size) {
  std::string out(size, '\0');
  // Since 7 and 256 share no factor, any 256 consecutive i cover all byte values, 10 and 0
  // included.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + 3) % 256);
  return out;
}

// Feedback may be an object, where unknown keys are ignored and nulls mean absent, or a positional
// array of exactly 4 elements. A category may be a lower-case string or a one-key object. Each
// refusal carries the exact message shown.
TEST(FeedbackInput, ObjectAndPositionalForms) {
  struct Case {
    const char* json;
    std::optional<UserFeedback> read;  // none: refused with `error`
    const char* error;
  };
  using C = FeedbackCategory;
  const Case cases[] = {
      {R"({"message":"hi"})", UserFeedback{"hi", std::nullopt, std::nullopt, std::nullopt}, ""},
      {R"({"message":"hi","category":null,"screenshot_data":null,"associated_event_id":null,"extra":5})",
       UserFeedback{"hi", std::nullopt, std::nullopt, std::nullopt}, ""},
      {R"({"message":"hi","category":"bug","screenshot_data":"QQ==","associated_event_id":"abc"})",
       UserFeedback{"hi", C::bug, "QQ==", "abc"}, ""},
      {R"({"message":"hi","category":{"feature":null}})", UserFeedback{"hi", C::feature, std::nullopt, std::nullopt},
       ""},
      {R"(["hi"])", UserFeedback{"hi", std::nullopt, std::nullopt, std::nullopt}, ""},
      {R"(["hi","general",null,"e1"])", UserFeedback{"hi", C::general, std::nullopt, "e1"}, ""},
      {R"({"category":"bug"})", std::nullopt, "missing field `message`"},
      {R"({"message":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"({"message":"hi","category":"Bug"})", std::nullopt,
       "unknown variant `Bug`, expected one of `bug`, `feature`, `general`"},
      {R"({"message":"hi","screenshot_data":false})", std::nullopt, "invalid type: boolean `false`, expected a string"},
      {R"([])", std::nullopt, "invalid length 0, expected struct UserFeedback with 4 elements"},
      {R"(["a","bug",null,null,null])", std::nullopt, "invalid length 5, expected struct UserFeedback with 4 elements"},
      {R"("hi")", std::nullopt, "invalid type: string \"hi\", expected struct UserFeedback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Parsing must succeed for every case, so a failure below belongs to user_feedback_from_json
    // and not to the JSON text.
    auto value = parse_strict_ordered_json(c.json);
    ASSERT_TRUE(value) << value.error();
    auto read = user_feedback_from_json(*value);
    if (c.read) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// Without consent even an empty message is refused as consent_disabled. With consent, a message
// that is only whitespace is missing_message. Kept messages are trimmed, their whitespace runs
// collapsed to one space, and local URLs redacted.
TEST(FeedbackInput, ConsentIsCheckedBeforeTheMessage) {
  struct Case {
    bool consent;
    std::string message;
    std::optional<FeedbackError> error;
    std::string normalized;
  };
  const Case cases[] = {
      {false, "", FeedbackError::consent_disabled, ""},
      {false, "fine", FeedbackError::consent_disabled, ""},
      {true, " \t\r\n  \n", FeedbackError::missing_message, ""},
      {true, "http://127.0.0.1:8781", std::nullopt, "<local_url>:8781"},
      {true, "  it   broke\n", std::nullopt, "it broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = submit_user_feedback(c.consent, UserFeedback{c.message, std::nullopt, std::nullopt, std::nullopt});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->message, c.normalized);
    }
  }
}

// decode_screenshot strips an optional data URL prefix of any media type and surrounding blanks.
// An empty result is 0 bytes, not an error. Otherwise strict standard Base64 is required: no inner
// line breaks, full padding only at the end, zero unused bits and no URL-safe characters.
TEST(FeedbackScreenshot, DecodingAndLimits) {
  const std::string small("PNG\n\0x", 6);
  // The delivery tests send 5,000,000 bytes as the largest accepted image and refuse 5,000,001, so
  // these two texts straddle the byte limit.
  const std::string at_limit = base64(image_bytes(kScreenshotByteLimit));
  const std::string over_limit = base64(image_bytes(kScreenshotByteLimit + 1));
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::size_t> decoded_size;  // none: refused with `error`
    FeedbackError error;
  };
  const Case cases[] = {
      {"data URL", "data:image/png;base64," + base64(small), 6, {}},
      {"bare, with blanks around", "  " + base64(small) + "\n", 6, {}},
      {"other media type", "data:text/plain;base64,QUJD", 3, {}},
      {"empty", "", 0, {}},
      {"nothing after the marker", "data:image/png;base64,", 0, {}},
      {"exactly the limit", at_limit, kScreenshotByteLimit, {}},
      {"one byte over", over_limit, std::nullopt, FeedbackError::screenshot_too_large},
      {"line break inside", "QUJD\nREVG", std::nullopt, FeedbackError::invalid_screenshot},
      {"missing padding", "QUI", std::nullopt, FeedbackError::invalid_screenshot},
      {"padding inside", "QQ==QUJD", std::nullopt, FeedbackError::invalid_screenshot},
      {"unused bits set", "QR==", std::nullopt, FeedbackError::invalid_screenshot},
      {"unused bits set, one pad", "QUJ=", std::nullopt, FeedbackError::invalid_screenshot},
      {"url-safe alphabet", "-_-_", std::nullopt, FeedbackError::invalid_screenshot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_screenshot(c.text);
    if (c.decoded_size) {
      // On an unexpected refusal, the trace shows the error's code name.
      ASSERT_TRUE(r) << feedback_error_code(r.error());
      EXPECT_EQ(r->size(), *c.decoded_size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The round trip returns the exact bytes, including the embedded NUL and line feed.
  EXPECT_EQ(decode_screenshot(base64(small)).value(), small);
}

// A text longer than any image within the limit can be is refused as too
// large on its length, before a byte is decoded: even when it is not
// Base64 at all.
TEST(FeedbackScreenshot, AnOverlongTextIsRefusedBeforeDecoding) {
  // 6,666,668 is 4 × 1,666,667, the Base64 length of a 5,000,000-byte image, so no longer text can
  // decode within the limit.
  EXPECT_EQ(kScreenshotBase64Limit, 6'666'668u);
  // Four extra characters are one Base64 group past the limit. The data URL prefix in the next
  // check does not count toward the length.
  std::string not_base64(kScreenshotBase64Limit + 4, '!');
  EXPECT_EQ(decode_screenshot(not_base64).error(), FeedbackError::screenshot_too_large);
  EXPECT_EQ(decode_screenshot("data:image/png;base64," + not_base64).error(), FeedbackError::screenshot_too_large);
  // Within the length, the same text is judged as Base64.
  EXPECT_EQ(decode_screenshot(std::string(kScreenshotBase64Limit, '!')).error(), FeedbackError::invalid_screenshot);
}

// The identifier depends only on the feedback's content, so the same feedback always yields this
// value.
TEST(FeedbackInput, TheIdentifierOfTheWorkedExample) {
  EXPECT_EQ(feedback_identifier(UserFeedback{"The export hangs", std::nullopt, std::nullopt, std::nullopt}),
            "a838911e65a8f1b222251363ce8cf925");
}

// Runs the send_user_feedback command end to end. It sets up a headless app, a loopback tracker
// that answers 200, a DSN in the environment pointing at that tracker's port, and consent saved to
// the config store. Each send goes through the command table exactly as a page call would.
class FeedbackDelivery : public testing_env::DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    register_issue_reporting_commands(table_);
    app_.emplace(std::make_shared<framework::HeadlessHost>(shared_env()), std::make_shared<framework::StateMap>());
    tracker_ = std::make_unique<HttpTestServer>(
        [](const RecordedRequest&) { return TestResponse::json(200, R"({"id":"x"})"); });
    // From this DSN the command derives the post path /api/42/envelope/ and passes the key as
    // sentry_key in the query.
    env().set_var("MARROWBY_SENTRY_DSN", "http://publickey@127.0.0.1:" + std::to_string(tracker_->port()) + "/42");
    set_consent(true);
  }
  void TearDown() override {
    tracker_.reset();
    DataRootTest::TearDown();
  }
  void set_consent(bool consent) {
    auto c = config();
    c.issue_reporting_opt_in = consent;
    // Consent is written through ConfigStore, so the command sees it in saved configuration, not
    // in a value held by the test.
    ASSERT_TRUE(config::ConfigStore(env()).save(c));
  }
  Result<OrderedJson> send(OrderedJson feedback) {
    OrderedJson args = OrderedJson::object();
    args["feedback"] = std::move(feedback);
    return (*table_.find("send_user_feedback"))(framework::Args("send_user_feedback", std::move(args)), *app_);
  }
  std::string error_of(OrderedJson feedback) {
    auto r = send(std::move(feedback));
    EXPECT_FALSE(r);
    // "<sent>" makes a send that wrongly succeeded show up as a mismatch with the expected error.
    return r ? "<sent>" : r.error();
  }
  std::vector<std::string> last_post_lines() {
    auto posts = tracker_->requests();
    // An empty vector stands for "no post yet", so size checks fail plainly instead of indexing an
    // empty list.
    return posts.empty() ? std::vector<std::string>{} : lines_of(posts.back().body);
  }

  framework::CommandTable table_;
  std::optional<framework::AppHandle> app_;
  std::unique_ptr<HttpTestServer> tracker_;
};

// With no category given, the report says "general". The report_id returned to the page is the
// envelope's event id and the feedback identifier.
TEST_F(FeedbackDelivery, TheWorkedExampleArrivesAsAUserReport) {
  auto r = send({{"message", "The export hangs"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump_compact(*r),
            R"({"message":"Feedback sent. Thank you!","report_id":"a838911e65a8f1b222251363ce8cf925","sent":true})");
  ASSERT_EQ(tracker_->request_count(), 1u);
  auto post = tracker_->requests()[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, "/api/42/envelope/");
  EXPECT_EQ(post.query, "sentry_key=publickey&sentry_client=marrowby-desktop/0.2.9");
  EXPECT_EQ(post.header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(post.body,
            "{\"event_id\":\"a838911e65a8f1b222251363ce8cf925\"}\n"
            "{\"type\":\"user_report\"}\n"
            "{\"category\":\"general\",\"comments\":\"The export hangs\","
            "\"event_id\":\"a838911e65a8f1b222251363ce8cf925\"}\n");
}

// The attachment goes after its item header as raw bytes, not Base64, followed by a line feed.
// Because those bytes hold line feeds, the whole body is compared instead of split into lines. The
// content type and filename stay image/png and screenshot.png even though the data URL could name
// another type.
TEST_F(FeedbackDelivery, TheScreenshotTravelsAsRawBytes) {
  const std::string image = image_bytes(70'000);
  auto r = send({{"message", "Screenshot attached"},
                 {"category", "bug"},
                 {"screenshot_data", "data:image/png;base64," + base64(image)}});
  ASSERT_TRUE(r) << r.error();
  const std::string id = (*r)["report_id"];
  ASSERT_EQ(tracker_->request_count(), 1u);
  const std::string expected = "{\"event_id\":\"" + id + "\"}\n{\"type\":\"user_report\"}\n" +
                               "{\"category\":\"bug\",\"comments\":\"Screenshot attached\",\"event_id\":\"" + id +
                               "\"}\n" +
                               "{\"content_type\":\"image/png\",\"filename\":\"screenshot.png\",\"length\":70000,"
                               "\"type\":\"attachment\"}\n" +
                               image + "\n";
  EXPECT_EQ(tracker_->requests()[0].body, expected);
}

TEST_F(FeedbackDelivery, ScreenshotsAtAndOverTheLimit) {
  // Megabytes through the sanitizers on a loaded machine can take longer
  // than a post's 3 seconds; the limit under test is the size, not the time.
  set_default_envelope_post_timeout(std::chrono::minutes(2));
  // The destructor restores the usual timeout even when an ASSERT below returns early from the
  // test.
  struct Restore {
    ~Restore() { set_default_envelope_post_timeout(kEnvelopePostTimeout); }
  } restore;
  auto at_limit = send({{"message", "Largest screenshot"}, {"screenshot_data", base64(image_bytes(5'000'000))}});
  ASSERT_TRUE(at_limit) << at_limit.error();
  ASSERT_EQ(tracker_->request_count(), 1u);
  auto lines = last_post_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3],
            R"({"content_type":"image/png","filename":"screenshot.png","length":5000000,"type":"attachment"})");

  EXPECT_EQ(error_of({{"message", "Too large"}, {"screenshot_data", base64(image_bytes(5'000'001))}}),
            "screenshot_too_large");
  EXPECT_EQ(error_of({{"message", "Broken"}, {"screenshot_data", "QUJD\nREVG"}}), "invalid_screenshot");
  // Refused screenshots are caught before posting, so the count stays at the one earlier send.
  EXPECT_EQ(tracker_->request_count(), 1u);

  // An empty screenshot is no screenshot: the envelope carries no
  // attachment of length 0.
  for (const char* empty : {"", "  ", "data:image/png;base64,"}) {
    SCOPED_TRACE(empty);
    auto sent = send({{"message", "Empty screenshot"}, {"screenshot_data", empty}});
    ASSERT_TRUE(sent) << sent.error();
    lines = last_post_lines();
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(tracker_->requests().back().body.find("attachment"), std::string::npos);
  }
}

// The checks run in this order: argument shape, then consent, then message, then DSN. After each
// case, consent and the DSN are restored for the next one, and none of the cases reaches the
// tracker.
TEST_F(FeedbackDelivery, FailuresInTheOrderTheChecksRun) {
  auto refuse_dsn = [&] { env().set_var("MARROWBY_SENTRY_DSN", "not a dsn"); };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    OrderedJson feedback;
    std::string error;
  };
  const Case cases[] = {
      {"argument of the wrong shape", [] {}, OrderedJson::array(),
       "invalid args `feedback` for command `send_user_feedback`: invalid length 0, expected struct UserFeedback with "
       "4 elements"},
      {"consent first, even with an empty message and no tracker",
       [&] {
         set_consent(false);
         refuse_dsn();
       },
       {{"message", ""}},
       "consent_disabled"},
      {"empty message", [] {}, {{"message", " \n\t "}}, "missing_message"},
      {"no tracker",
       refuse_dsn,
       {{"message", "Hello"}},
       "transport_not_configured: Remote issue reporting is not configured: invalid Sentry DSN."},
  };
  // The working DSN is saved here so that each case's changes can be undone.
  const std::string dsn = env().var("MARROWBY_SENTRY_DSN").value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(error_of(c.feedback), c.error);
    set_consent(true);
    env().set_var("MARROWBY_SENTRY_DSN", dsn);
  }
  EXPECT_EQ(tracker_->request_count(), 0u);
}

TEST_F(FeedbackDelivery, ATrackerThatRefusesOrDoesNotAnswerMeansSendFailed) {
  struct Case {
    const char* name;
    TestResponse response;
  };
  TestResponse silent;
  silent.close_without_response = true;
  TestResponse slow;
  // Thirty seconds is far beyond the usual 3-second post timeout, so this case fails by timing
  // out.
  slow.delay = 30s;
  const Case cases[] = {{"500", TestResponse::text(500, "down")},
                        {"429", TestResponse::text(429, "slow down")},
                        {"closed", silent},
                        {"never answers", slow}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker_->set_handler([r = c.response](const RecordedRequest&) { return r; });
    EXPECT_EQ(error_of({{"message", std::string("Refused ") + c.name}}), "send_failed");
  }
  // A 302 status counts as delivered, so not only 200 counts as success.
  tracker_->set_handler([](const RecordedRequest&) { return TestResponse::text(302, ""); });
  EXPECT_TRUE(send({{"message", "Redirect counts as taken"}}));
}

// The associated event id goes into the user report's event_id, while the envelope header keeps
// the feedback's own identifier. That identifier is computed with the associated id included.
TEST_F(FeedbackDelivery, AnAssociatedEventIsNamedInTheUserReport) {
  auto r = send({{"message", "About that crash"}, {"associated_event_id", "e7ca70955f5241066301697237fe0b09"}});
  ASSERT_TRUE(r) << r.error();
  const std::string id = (*r)["report_id"];
  EXPECT_EQ(id, feedback_identifier(
                    UserFeedback{"About that crash", std::nullopt, std::nullopt, "e7ca70955f5241066301697237fe0b09"}));
  auto lines = last_post_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"event_id":")" + id + R"("})");
  EXPECT_EQ(lines[2],
            R"({"category":"general","comments":"About that crash","event_id":"e7ca70955f5241066301697237fe0b09"})");

  // An empty associated id is passed through as "" rather than replaced by the feedback's
  // identifier.
  ASSERT_TRUE(send({{"message", "About nothing"}, {"associated_event_id", ""}}));
  lines = last_post_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], R"({"category":"general","comments":"About nothing","event_id":""})");
}

// The tracker keeps one user report per event id: a second send of the same
// feedback must not carry the first one's.
TEST_F(FeedbackDelivery, TheSameFeedbackSentTwiceIsTwoReportsForTheTracker) {
  auto first = send({{"message", "Please add MIDI export"}, {"category", "feature"}});
  auto second = send({{"message", "Please add MIDI export"}, {"category", "feature"}});
  ASSERT_TRUE(first && second);
  // report_id repeats because it depends only on content, but the envelope ids must differ.
  EXPECT_EQ((*first)["report_id"], (*second)["report_id"]);
  auto posts = tracker_->requests();
  ASSERT_EQ(posts.size(), 2u);
  std::vector<std::string> envelope_ids;
  for (const auto& post : posts) {
    auto lines = lines_of(post.body);
    ASSERT_EQ(lines.size(), 3u);
    auto header = parse_strict_json(lines[0]);
    auto report = parse_strict_json(lines[2]);
    ASSERT_TRUE(header && report);
    EXPECT_EQ((*report)["event_id"], (*header)["event_id"]);
    envelope_ids.push_back((*header)["event_id"]);
  }
  // The first envelope uses the report_id itself, and the second gets a different 32-digit id,
  // with each report naming its own envelope's id.
  EXPECT_EQ(envelope_ids[0], (*first)["report_id"]);
  EXPECT_NE(envelope_ids[1], envelope_ids[0]);
  EXPECT_EQ(envelope_ids[1].size(), 32u);
}

}  // namespace
}  // namespace marrowby::issue_reporting_sentry
