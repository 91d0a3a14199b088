#pragma once
// User feedback: a message, a category, optionally a screenshot (a Base64
// data URL or bare Base64 text) and the identifier of an issue event it is
// about, posted to the issue tracker as a user-report envelope. Feedback is
// not an issue event: it is not logged, queued or retried.
//
// The feedback envelope is lines of compact JSON (keys in ascending byte
// order), each ended by a line feed:
//   {"event_id":ID}
//   {"type":"user_report"}
//   {"category":…,"comments":…,"event_id":…}
// and, with a screenshot,
//   {"content_type":"image/png","filename":"screenshot.png","length":N,"type":"attachment"}
//   the N decoded image bytes, raw, and a line feed.
//
// The feedback identifier, which the user is shown, is derived from the
// message and the associated event alone, so the same feedback always has the
// same one. The tracker, however, keeps one report per event identifier, so
// the envelope's ID is that identifier only for its first send in this
// process; each later send of the same feedback gets an ID of its own (the
// digest of the identifier's text with the send's number appended), and the
// user report names that ID when no associated event is given.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "issue_reporting_sentry/sentry_config.h"
#include "support/json.h"
#include "support/result.h"

namespace marrowby::issue_reporting_sentry {

enum class FeedbackCategory { bug, feature, general };

// "bug", "feature", "general".
std::string_view feedback_category_name(FeedbackCategory category);

struct UserFeedback {
  std::string message;
  std::optional<FeedbackCategory> category;
  std::optional<std::string> screenshot_data;
  std::optional<std::string> associated_event_id;
  bool operator==(const UserFeedback&) const = default;
};

// Reads the command's argument: an object (unknown keys skipped; message
// required, the others absent or null for none) or an array of one to four
// values in field order. The category is one of the three lower-case names,
// or a one-key object naming one with a null value. Errors are the reader's
// usual texts ("missing field `message`", "invalid type: …, expected …",
// "unknown variant `…`, expected one of `bug`, `feature`, `general`",
// "invalid length …"). A key repeated in the object is refused where the
// page's call is parsed, before this runs.
Result<UserFeedback> user_feedback_from_json(const OrderedJson& value);

// The failure codes, in the order the checks run.
enum class FeedbackError {
  consent_disabled,
  transport_not_configured,
  missing_message,
  screenshot_too_large,
  invalid_screenshot,
  send_failed,
};

// "consent_disabled", "transport_not_configured", ...
std::string_view feedback_error_code(FeedbackError error);

inline constexpr std::size_t kScreenshotByteLimit = 5'000'000;
// The longest Base64 text that can decode to at most kScreenshotByteLimit bytes.
inline constexpr std::size_t kScreenshotBase64Limit = 4 * ((kScreenshotByteLimit + 2) / 3);
inline constexpr std::string_view kFeedbackSentMessage = "Feedback sent. Thank you!";

// The message redacted to 2000 characters and the associated event id to
// 120; category and screenshot unchanged.
UserFeedback normalize_user_feedback(UserFeedback feedback);

// Consent first, then normalization, then an empty (after trimming) message.
std::expected<UserFeedback, FeedbackError> submit_user_feedback(bool consent, UserFeedback feedback);

// 32 lower-case hexadecimal digits of SHA-256 over
// "feedback:{message redacted to 256}:{associated event id or empty}".
std::string feedback_identifier(const UserFeedback& normalized);

// The screenshot's image bytes: the text trimmed, taken after its first
// "base64," when it has one, and decoded as strict standard Base64 (padding
// required, no white space, unused bits zero). A text longer than
// kScreenshotBase64Limit is refused as too large before anything is decoded;
// a decoded image over kScreenshotByteLimit bytes is refused as well.
std::expected<std::string, FeedbackError> decode_screenshot(std::string_view screenshot_data);

// Builds the envelope (screenshot decoded here; one that decodes to no bytes,
// such as an empty text, is no screenshot and adds no attachment) and posts
// it under a 3-second time-out. Answers the feedback identifier, or invalid_screenshot,
// screenshot_too_large or send_failed (no answer, or a status from 400 to
// 599). Blocking.
std::expected<std::string, FeedbackError> send_feedback_envelope(const SentryConfig& config,
                                                                 const UserFeedback& normalized);

// {"message":"Feedback sent. Thank you!","report_id":ID,"sent":true}
OrderedJson feedback_sent_to_json(const std::string& report_id);

}  // namespace marrowby::issue_reporting_sentry
