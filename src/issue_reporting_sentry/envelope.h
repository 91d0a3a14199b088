#pragma once
// The envelope that carries an issue event to the tracker, and its delivery.
//
// An envelope is three lines of compact JSON, each ended by a line feed: the
// header {"event_id":…}, the item header {"type":"event"} and the event
// object, whose keys (nested ones included) are written in ascending byte
// order. Every free text in it passes redact_issue_text again.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "issue_reporting/issue_event.h"
#include "issue_reporting_sentry/sentry_config.h"
#include "platform/env.h"
#include "support/json.h"

namespace marrowby::issue_reporting_sentry {

inline constexpr std::string_view kEnvelopeContentType = "application/x-sentry-envelope";
inline constexpr std::string_view kLogger = "marrowby.desktop";
// The tracker's platform name for events from native code.
inline constexpr std::string_view kTrackerPlatform = "native";
inline constexpr std::string_view kBreadcrumbCategory = "desktop";

// The first 32 lower-case hexadecimal digits of SHA-256 of `text`.
std::string sha256_hex32(std::string_view text);

// The event's identifier: 32 lower-case hexadecimal digits of SHA-256 over
// "{t_unix_seconds}:{kind name}:{shell_version}". The first distinct event
// with those three values seen by this process gets exactly that identifier;
// a later, different event with the same three values gets the digest of the
// same text followed by ":{n}" (n = 1, 2, ...), so two events of one kind in
// one second no longer share an identifier and the tracker keeps both. An
// event equal in every field to one seen before gets that one's identifier
// again, so the recent-events log and re-deliveries name it consistently.
// A support report (manual_support_report with a report id) is the
// exception: its identifier is the digest of "{t_unix_seconds}:
// manual_support_report:{report_id}", the same on every attempt to deliver
// it, in any process, and different for every report.
// Thread-safe.
std::string issue_event_id(const issue_reporting::IssueEvent& event);

// The identifier text without the per-process numbering (what the first event
// of its kind, second and version gets).
std::string issue_event_base_id(const issue_reporting::IssueEvent& event);

// {"values":[{category, message, timestamp}, ...]} for the event's breadcrumbs
// (the last 24), each message redacted to 240 characters.
Json sentry_breadcrumb_values(const issue_reporting::IssueEvent& event);

// The tracker's event object (keys in ascending order).
Json sentry_event_object(const SentryConfig& config, const issue_reporting::IssueEvent& event);

struct SentryEnvelope {
  std::string event_id;
  std::string bytes;
};
SentryEnvelope build_sentry_envelope(const SentryConfig& config, const issue_reporting::IssueEvent& event);

// The time-out of one envelope post.
inline constexpr std::chrono::milliseconds kEnvelopePostTimeout{3000};

// The time-out a post takes when its caller names none: kEnvelopePostTimeout,
// unless set otherwise. Only tests set it, for a body of megabytes that an
// instrumented build on a loaded machine cannot hand over within 3 seconds;
// the shell itself never does.
std::chrono::milliseconds default_envelope_post_timeout();
void set_default_envelope_post_timeout(std::chrono::milliseconds timeout);

// One POST of the envelope with "Content-Type: application/x-sentry-envelope"
// under a 3-second time-out. The outcome is ignored; nothing is logged.
void post_sentry_envelope(std::string envelope_url, std::string envelope);

// The same POST, answering whether the tracker took it: false when the
// request could not be made or completed (time-out included) or the answer's
// status is from 400 to 599; any other answer is taken. Nothing is logged.
// `timeout` bounds the whole request (a caller with less time left than the
// usual 3 seconds gives less).
bool deliver_sentry_envelope(std::string envelope_url, std::string envelope,
                             std::chrono::milliseconds timeout = default_envelope_post_timeout());

// How long the way out of the process waits for the posts under way: a
// post's own time-out, and a little more for its thread to finish.
inline constexpr std::chrono::milliseconds kDeliveryWaitLimit = kEnvelopePostTimeout + std::chrono::milliseconds(500);

// The posts that SentryReporter::capture starts run on delivery threads that
// belong to the process, not to the reporter that is dropped at once: each
// is joined, by the next capture once it has ended, or by finish_deliveries.

// Waits until every post under way has ended, at most `limit` on the door's
// clock; answers at once when the last one ends. Answers whether none is
// left. Joins nothing. Any thread.
bool wait_for_deliveries(platform::Env& env, std::chrono::milliseconds limit = kDeliveryWaitLimit);

// Every way out of the process calls it last: an exit under a post still
// running loses the event and may tear libcurl down beneath it. Waits as
// wait_for_deliveries does, then joins every delivery thread, a post still
// under way included (it ends within its own time-out), so that no delivery
// thread runs past it. Answers whether all had ended within `limit`. Any
// thread.
bool finish_deliveries(platform::Env& env, std::chrono::milliseconds limit = kDeliveryWaitLimit);

}  // namespace marrowby::issue_reporting_sentry
