#pragma once
// Support reports: a user-initiated summary of the shell's state, sent to the
// issue tracker as one `manual_support_report` event through a small
// persistent queue, reelhall_home/issue-reporting/support-report-queue.json,
// so that a report that cannot be delivered now is retried later.
//
// There is no background retry: the queue is flushed only while a new report
// is sent, and each flush tries every entry that is due, the new one
// included. A failed attempt is due again after 2, 5, 10 and 30 minutes and
// then every hour; after an enqueue the queue holds at most the 16 newest
// reports.
//
// Whether a report was sent is what its own delivery attempt answered, never
// what the queue file says afterwards. A report delivered by a flush whose
// save then failed is remembered by the process and never posted again,
// although the file may still list it. Two reports made in one second of one
// process get different identifiers (and so different event identifiers).
//
// Everything goes through the door the caller hands in: files, the wall
// clock, the process id and the tracker's variables.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "issue_reporting/issue_event.h"
#include "platform/env.h"
#include "support/json.h"
#include "support/result.h"

namespace marrowby::issue_reporting_sentry {

// What a report tells of the diagnostics snapshot.
struct SupportDiagnosticsSummary {
  std::string app_version;
  // Exactly "analysis", "control-plane" and "web", each mapped to that
  // service's status text ("Healthy", "Stopped", "unknown", ...).
  std::map<std::string, std::string> services;
  std::string runtime_updates_status;  // the runtime updater's status value
  std::string mir_beat_this_status;    // "Present" or "Missing"
  bool operator==(const SupportDiagnosticsSummary&) const = default;
};

struct SupportReportPayload {
  std::string report_id;  // "rep_" and 12 lower-case hexadecimal digits
  std::uint64_t t_unix_seconds = 0;
  SupportDiagnosticsSummary diagnostics;
  std::vector<issue_reporting::IssueEvent> recent_events;  // at most 12, oldest first
  bool operator==(const SupportReportPayload&) const = default;
};

struct QueuedSupportReport {
  SupportReportPayload payload;  // never changed once queued
  std::uint32_t attempts = 0;    // failed attempts; saturates
  std::uint64_t next_attempt_unix_seconds = 0;
  bool operator==(const QueuedSupportReport&) const = default;
};

struct SupportReportResult {
  bool queued = false;
  bool sent = false;  // always !queued
  std::string report_id;
  std::string message;
};

inline constexpr std::string_view kSupportReportQueueFileName = "support-report-queue.json";
inline constexpr std::size_t kSupportReportQueueLimit = 16;
inline constexpr std::size_t kSupportReportRecentEvents = 12;
inline constexpr std::string_view kSupportReportsNeedConsent =
    "Issue reporting is disabled. Enable it in Diagnostics to send a support report.";
inline constexpr std::string_view kSupportReportSent = "Support report sent.";
inline constexpr std::string_view kSupportReportQueued = "Support report queued (will retry).";
// The most one flush spends delivering: entries it does not reach in time
// stay due for the next one.
inline constexpr std::chrono::milliseconds kSupportReportFlushBudget{10'000};

// reelhall_home/issue-reporting/support-report-queue.json (no disk access).
std::filesystem::path support_report_queue_path(const std::filesystem::path& data_root);

// Seconds until an entry that has now failed `attempts` times is due again:
// 120, 300, 600, 1800 for 1 to 4, 3600 from 5 on.
std::uint64_t support_report_retry_delay(std::uint32_t attempts);

// The JSON forms, keys in declared order. Reading is strict: every key
// required and once only, unknown keys skipped, exact types.
OrderedJson support_report_payload_to_json(const SupportReportPayload& payload);
OrderedJson queued_support_report_to_json(const QueuedSupportReport& entry);

// What a queue file's text holds: the entries that read, in their order, and
// whether anything of it did not (the whole text, or one entry). One bad
// entry costs only itself, never the reports beside it.
struct SupportReportQueueText {
  std::vector<QueuedSupportReport> entries;
  bool damaged = false;
};
SupportReportQueueText read_support_report_queue(std::string_view text);
// {queued, sent, report_id, message}
OrderedJson support_report_result_to_json(const SupportReportResult& result);

// The queue's entries that read, oldest first; a missing, unreadable or
// unparsable file reads as empty, and an entry of the wrong form is passed
// over. Never fails.
std::vector<QueuedSupportReport> load_support_report_queue(platform::Env& env, const std::filesystem::path& data_root);
// Writes the entries as pretty JSON to "support-report-queue.json.tmp" and
// moves it over the queue file (creating the folder first). A queue file
// that does not read whole (read_support_report_queue) is first kept beside
// as "support-report-queue.json.corrupt-<time>" (config::keep_damaged_copy);
// when that copy cannot be written nothing is replaced and the error is
// "could not keep a copy of the unreadable {path}: {error}". Otherwise the
// error is the system's text alone; a failed move leaves the temporary file
// and the old queue as they were.
Status save_support_report_queue(platform::Env& env, const std::filesystem::path& data_root,
                                 const std::vector<QueuedSupportReport>& entries);

// Makes a report from `summary` and the last recent events, queues it and
// flushes the queue. Errors: the consent text (nothing read or written) or
// the text of a failed save. Blocking (file work and up to 3 seconds of
// network per due entry, kSupportReportFlushBudget for the whole flush): run
// it on the blocking pool.
Result<SupportReportResult> send_support_report(platform::Env& env, const config::AppConfig& config,
                                                const SupportDiagnosticsSummary& summary);

}  // namespace marrowby::issue_reporting_sentry
