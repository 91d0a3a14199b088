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
// One send at a time works on a queue: from its enqueue to the end of its
// flush, delivery included, a send holds an in-process mutex and the lock
// file "support-report-queue.json.lock" beside the queue (shared with other
// processes of the shell). Concurrent sends wait their turn, so none loses
// the entries of another, and no report is posted by two flushes at once.
//
// The queue's folder must be the data root's own: an `issue-reporting` that
// is a symbolic link is refused before anything is read, written or kept
// there (config::refuse_linked_data_folder).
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
// required and once only, exact types; keys not listed are skipped whatever
// they hold, a key repeated inside them included. The events inside follow
// the events' own reading rules (issue_reporting/issue_event.h).
OrderedJson support_report_payload_to_json(const SupportReportPayload& payload);
OrderedJson queued_support_report_to_json(const QueuedSupportReport& entry);

// What a queue file's text holds: the entries that read, in their order, and
// whether anything of it did not (the whole text, or one entry). The array's
// elements are found without parsing them and each is then read on its own,
// so one bad entry costs only itself, never the reports beside it, whatever
// is wrong with it: its form, a repeated key, text that is not UTF-8 or
// nesting deeper than kMaxJsonDepth. A text that does not begin as an array
// holds no entry. An array cut short keeps the whole entries before the cut.
struct SupportReportQueueText {
  std::vector<QueuedSupportReport> entries;
  bool damaged = false;
};
SupportReportQueueText read_support_report_queue(std::string_view text);
// {queued, sent, report_id, message}
OrderedJson support_report_result_to_json(const SupportReportResult& result);

// The queue's entries that read, oldest first; a missing, unreadable or
// unparsable file, or a linked folder, reads as empty, and an entry that does
// not read is passed over. Never fails; takes no lock (the file is only ever
// replaced whole).
std::vector<QueuedSupportReport> load_support_report_queue(platform::Env& env, const std::filesystem::path& data_root);
// Under the queue's locks, creates the folder and replaces the queue file
// with the entries as pretty JSON through a unique sibling temporary file
// (Env::replace_file): a failure leaves the old queue as it was and no
// temporary file. A queue file that does not read whole
// (read_support_report_queue) is first kept beside as
// "support-report-queue.json.corrupt-<time>" (config::keep_damaged_copy: the
// same bytes once, and a bounded number of copies); when no copy can be kept
// nothing is replaced and the error is "could not keep a copy of the
// unreadable {path}: {error}". Other errors name what failed: the refusal of a linked folder,
// or "{path}: {system error}" for the folder, the lock file or the queue
// file.
Status save_support_report_queue(platform::Env& env, const std::filesystem::path& data_root,
                                 const std::vector<QueuedSupportReport>& entries);

// Makes a report from `summary` and the last recent events, queues it and
// flushes the queue. Errors: the consent text (nothing read or written), the
// refusal of a linked folder (nothing read or written there), or the text of
// a failed lock or save. Blocking (file work and up to 3 seconds of network
// per due entry, kSupportReportFlushBudget for the whole flush, after
// waiting for the flushes of sends already under way): run it on the
// blocking pool.
Result<SupportReportResult> send_support_report(platform::Env& env, const config::AppConfig& config,
                                                const SupportDiagnosticsSummary& summary);

}  // namespace marrowby::issue_reporting_sentry
