/*
 * Turns the page's feedback argument into a UserFeedback and posts it to the issue tracker as a
 * user-report envelope. user_feedback_from_json reads an object or an array. submit_user_feedback
 * then checks consent, normalizes the feedback and refuses an empty message.
 * send_feedback_envelope decodes any screenshot strictly, derives the event id and delivers the
 * envelope. A process-wide counter per feedback identifier, guarded by a mutex, is the only shared
 * state; it gives every resend of the same feedback an event id of its own.
 */
#include "issue_reporting_sentry/feedback.h"

#include <openssl/evp.h>

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "issue_reporting/redact.h"
#include "issue_reporting_sentry/envelope.h"
#include "support/text.h"

namespace marrowby::issue_reporting_sentry {
namespace {

constexpr std::size_t kFeedbackIdMessageLimit = 256;
// The index order must match the enumerators of FeedbackCategory, because category_from_name casts
// the index and feedback_category_name indexes back with the enum value.
constexpr std::array<std::string_view, 3> kCategoryNames = {"bug", "feature", "general"};

// The match is exact and case-sensitive, so "Bug" is refused as an unknown variant.
Result<FeedbackCategory> category_from_name(const std::string& name) {
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i)
    if (kCategoryNames[i] == name) return static_cast<FeedbackCategory>(i);
  return fail("unknown variant `" + name + "`, expected one of `bug`, `feature`, `general`");
}

Result<std::optional<FeedbackCategory>> category_from_json(const OrderedJson& v) {
  if (v.is_null()) return std::optional<FeedbackCategory>{};
  if (v.is_string()) {
    auto c = category_from_name(v.get<std::string>());
    if (!c) return fail(c.error());
    return std::optional<FeedbackCategory>(*c);
  }
  // Only a single-key object is the enum form: {"bug":null} is accepted, {"bug":1} fails as not a
  // unit variant, and a two-key object falls through to the last error.
  if (v.is_object() && v.size() == 1) {
    auto it = v.begin();
    auto c = category_from_name(it.key());
    if (!c) return fail(c.error());
    if (!it.value().is_null())
      return fail("invalid type: " + json_type_description(it.value()) + ", expected unit variant");
    return std::optional<FeedbackCategory>(*c);
  }
  return fail("invalid type: " + json_type_description(v) + ", expected enum FeedbackCategory");
}

Result<std::optional<std::string>> optional_text(const OrderedJson& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return fail("invalid type: " + json_type_description(v) + ", expected a string");
}

Result<std::string> required_text(const OrderedJson& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail("invalid type: " + json_type_description(v) + ", expected a string");
}

// Fills the fields from values in field order; a missing optional value is
// none.
Result<UserFeedback> from_fields(const OrderedJson* message, const OrderedJson* category, const OrderedJson* screenshot,
                                 const OrderedJson* associated) {
  // A null pointer means the key or element was absent, which leaves that optional field none; a
  // present null for the optional fields gives none as well.
  if (!message) return fail("missing field `message`");
  UserFeedback f;
  auto m = required_text(*message);
  if (!m) return fail(m.error());
  f.message = std::move(*m);
  if (category) {
    auto c = category_from_json(*category);
    if (!c) return fail(c.error());
    f.category = *c;
  }
  if (screenshot) {
    auto s = optional_text(*screenshot);
    if (!s) return fail(s.error());
    f.screenshot_data = std::move(*s);
  }
  if (associated) {
    auto a = optional_text(*associated);
    if (!a) return fail(a.error());
    f.associated_event_id = std::move(*a);
  }
  return f;
}

// The event ids of the sends of each feedback identifier in this process.
class FeedbackSends {
 public:
  // Answers the count before incrementing it: the first send of an identifier gets 0 and the
  // second gets 1. The map keeps every identifier for the life of the process.
  std::size_t next(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    return sends_[identifier]++;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::size_t> sends_;
};

FeedbackSends& feedback_sends() {
  static FeedbackSends sends;
  return sends;
}

// The message is redacted to 256 here, apart from normalization's limit. An absent associated
// event id and an empty one give the same text.
std::string identifier_text(const UserFeedback& normalized) {
  return "feedback:" + issue_reporting::redact_issue_text(normalized.message, kFeedbackIdMessageLimit) + ":" +
         normalized.associated_event_id.value_or("");
}

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Only called on characters that is_base64_symbol accepted, so anything that is not '+' here is
// '/', which is 63.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

// Standard Base64 as the decoder below must accept it: whole groups of four,
// the alphabet only, "=" only as the last one or two characters, and the
// bits of a last partial group that make no whole byte all zero. OpenSSL's
// block decoder is lenient about white space and these bits.
bool is_strict_base64(std::string_view text) {
  // Empty text passes: its size is a multiple of 4, it has no padding, and the loop checks no
  // symbol.
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  // "A===" counts as padding 2 and then fails, because its second character '=' is not a symbol.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;
  for (std::size_t i = 0; i < symbols; ++i)
    if (!is_base64_symbol(text[i])) return false;
  // With "==" the last symbol's low 4 bits make no byte. "QQ==" passes because 'Q' is 16, while
  // "QR==" fails because 'R' is 17; with one '=' the low 2 bits must be zero.
  if (padding == 2) return (base64_value(text[symbols - 1]) & 0x0F) == 0;
  if (padding == 1) return (base64_value(text[symbols - 1]) & 0x03) == 0;
  return true;
}

}  // namespace

// at throws std::out_of_range for a value outside the three enumerators.
std::string_view feedback_category_name(FeedbackCategory category) {
  return kCategoryNames.at(static_cast<std::size_t>(category));
}

// For an array, missing trailing elements are absent: ["hi","bug"] gives message "hi", category
// bug and no screenshot or associated event.
Result<UserFeedback> user_feedback_from_json(const OrderedJson& value) {
  if (value.is_object()) {
    auto find = [&](const char* key) -> const OrderedJson* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    return from_fields(find("message"), find("category"), find("screenshot_data"), find("associated_event_id"));
  }
  if (value.is_array()) {
    if (value.empty() || value.size() > 4)
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct UserFeedback with 4 elements");
    auto at = [&](std::size_t i) -> const OrderedJson* { return i < value.size() ? &value[i] : nullptr; };
    return from_fields(at(0), at(1), at(2), at(3));
  }
  return fail("invalid type: " + json_type_description(value) + ", expected struct UserFeedback");
}

std::string_view feedback_error_code(FeedbackError error) {
  switch (error) {
    case FeedbackError::consent_disabled: return "consent_disabled";
    case FeedbackError::transport_not_configured: return "transport_not_configured";
    case FeedbackError::missing_message: return "missing_message";
    case FeedbackError::screenshot_too_large: return "screenshot_too_large";
    case FeedbackError::invalid_screenshot: return "invalid_screenshot";
    case FeedbackError::send_failed: return "send_failed";
  }
  // Reached only for a value outside the enumerators.
  return "send_failed";
}

UserFeedback normalize_user_feedback(UserFeedback feedback) {
  feedback.message = issue_reporting::redact_issue_text(feedback.message, issue_reporting::kMessageLimit);
  if (feedback.associated_event_id)
    feedback.associated_event_id =
        issue_reporting::redact_issue_text(*feedback.associated_event_id, issue_reporting::kShortValueLimit);
  return feedback;
}

std::expected<UserFeedback, FeedbackError> submit_user_feedback(bool consent, UserFeedback feedback) {
  if (!consent) return std::unexpected(FeedbackError::consent_disabled);
  UserFeedback normalized = normalize_user_feedback(std::move(feedback));
  // The trimmed text is only tested and not stored, so a message of only white space is refused
  // while the kept message stays untrimmed.
  if (trim_unicode(normalized.message).empty()) return std::unexpected(FeedbackError::missing_message);
  return normalized;
}

std::string feedback_identifier(const UserFeedback& normalized) { return sha256_hex32(identifier_text(normalized)); }

std::expected<std::string, FeedbackError> decode_screenshot(std::string_view screenshot_data) {
  std::string trimmed = trim_unicode(screenshot_data);
  std::string_view text = trimmed;
  constexpr std::string_view kMarker = "base64,";
  // The first "base64," anywhere in the text is taken, and everything before it is dropped
  // unchecked.
  if (auto at = text.find(kMarker); at != std::string_view::npos) text.remove_prefix(at + kMarker.size());
  // Refused on its length alone: decoding a text the limit cannot admit would
  // only spend memory on an image that is then thrown away.
  if (text.size() > kScreenshotBase64Limit) return std::unexpected(FeedbackError::screenshot_too_large);
  if (!is_strict_base64(text)) return std::unexpected(FeedbackError::invalid_screenshot);
  // The buffer holds 3 bytes per group of 4, the padding's bytes included: "QQ==" gives 3 bytes,
  // the decoder must fill all 3, and two are then cut, leaving 1.
  std::string bytes(text.size() / 4 * 3, '\0');
  // Empty text skips the decoder and yields an empty image, which the caller treats as no
  // screenshot.
  if (!text.empty()) {
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) != bytes.size()) return std::unexpected(FeedbackError::invalid_screenshot);
  }
  // The block decoder writes the padding's zero bytes too.
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  bytes.resize(bytes.size() - padding);
  // The Base64 limit lets a full group through: 6,666,668 characters without padding decode to
  // 5,000,001 bytes and are refused here.
  if (bytes.size() > kScreenshotByteLimit) return std::unexpected(FeedbackError::screenshot_too_large);
  return bytes;
}

std::expected<std::string, FeedbackError> send_feedback_envelope(const SentryConfig& config,
                                                                 const UserFeedback& normalized) {
  std::optional<std::string> image;
  if (normalized.screenshot_data) {
    auto decoded = decode_screenshot(*normalized.screenshot_data);
    if (!decoded) return std::unexpected(decoded.error());
    // An empty text (or a data URL with nothing after "base64,") is no
    // screenshot: a zero-length attachment would only arrive as a broken
    // image.
    if (!decoded->empty()) image = std::move(*decoded);
  }

  const std::string text = identifier_text(normalized);
  const std::string identifier = sha256_hex32(text);
  // The first send uses the identifier itself as the event id; the third send uses the digest of
  // the text followed by ":2".
  const std::size_t send = feedback_sends().next(identifier);
  const std::string event_id = send == 0 ? identifier : sha256_hex32(text + ":" + std::to_string(send));

  Json header = Json::object();
  header["event_id"] = event_id;
  Json item = Json::object();
  item["type"] = "user_report";
  Json report = Json::object();
  // Without a category the report is sent as "general".
  report["category"] = std::string(feedback_category_name(normalized.category.value_or(FeedbackCategory::general)));
  report["comments"] = issue_reporting::redact_issue_text(normalized.message, issue_reporting::kMessageLimit);
  // Without an associated event, the report names the envelope's own event id.
  report["event_id"] =
      normalized.associated_event_id
          ? issue_reporting::redact_issue_text(*normalized.associated_event_id, issue_reporting::kShortValueLimit)
          : event_id;
  std::string envelope = dump_compact(header) + "\n" + dump_compact(item) + "\n" + dump_compact(report) + "\n";
  if (image) {
    Json attachment = Json::object();
    attachment["content_type"] = "image/png";
    attachment["filename"] = "screenshot.png";
    // The length is the raw image's byte count, which marks where the binary bytes end, since they
    // may contain line feeds.
    attachment["length"] = image->size();
    attachment["type"] = "attachment";
    envelope += dump_compact(attachment) + "\n";
    envelope += *image;
    envelope += "\n";
  }

  // Posts under the default time-out. It answers the identifier rather than the event id, so every
  // resend shows the user the same value.
  if (!deliver_sentry_envelope(config.envelope_url, std::move(envelope)))
    return std::unexpected(FeedbackError::send_failed);
  return identifier;
}

// Builds the answer the page receives after a successful send, with the identifier as report_id.
OrderedJson feedback_sent_to_json(const std::string& report_id) {
  OrderedJson j = OrderedJson::object();
  j["message"] = std::string(kFeedbackSentMessage);
  j["report_id"] = report_id;
  j["sent"] = true;
  return j;
}

}  // namespace marrowby::issue_reporting_sentry
