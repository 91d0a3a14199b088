#include "issue_reporting_sentry/support_report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "config/config_store.h"
#include "config/damaged_file.h"
#include "config/data_folders.h"
#include "issue_reporting/builders.h"
#include "issue_reporting/recent_events.h"
#include "issue_reporting/redact.h"
#include "issue_reporting_sentry/envelope.h"
#include "issue_reporting_sentry/sentry_config.h"
#include "support/text.h"

namespace marrowby::issue_reporting_sentry {
namespace {

namespace fs = std::filesystem;
using issue_reporting::IssueEvent;

constexpr std::string_view kSupportReportMessage = "Manual support report";

std::uint64_t unix_seconds(const platform::Env& env) {
  auto since = env.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Report identifiers handed out by this process. The identifier of a report
// is derived from its second and the process id, so a second report in the
// same second gets the same text with its number in that second appended:
// otherwise both would share one queue entry name and one tracker event.
class ReportIds {
 public:
  std::string next(std::uint64_t t, std::uint32_t pid) {
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      auto [it, inserted] = issued_.try_emplace(t, 0);
      if (inserted) {
        order_.push_back(t);
        if (order_.size() > kSecondsKept) {
          issued_.erase(order_.front());
          order_.pop_front();
        }
      }
      n = it->second++;
    }
    std::string text = std::to_string(t) + ":" + std::to_string(pid) + ":" + std::string(config::kShellVersion);
    if (n > 0) text += ":" + std::to_string(n);
    return "rep_" + sha256_hex32(text).substr(0, 12);
  }

 private:
  // Seconds remembered, so that a clock set back a little cannot repeat one.
  static constexpr std::size_t kSecondsKept = 4096;
  std::mutex mutex_;
  std::map<std::uint64_t, std::size_t> issued_;
  std::deque<std::uint64_t> order_;
};

ReportIds& report_ids() {
  static ReportIds ids;
  return ids;
}

// Reports this process delivered while the queue file could not be saved
// afterwards: the file may still list them, and they must not be posted a
// second time. Bounded; the queue itself never holds more than a few.
class DeliveredReports {
 public:
  void add(const std::vector<std::string>& ids) {
    std::lock_guard lock(mutex_);
    for (const auto& id : ids) {
      if (!ids_.insert(id).second) continue;
      order_.push_back(id);
      if (order_.size() > kCapacity) {
        ids_.erase(order_.front());
        order_.pop_front();
      }
    }
  }
  bool contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(id);
  }

 private:
  static constexpr std::size_t kCapacity = 256;
  mutable std::mutex mutex_;
  std::set<std::string> ids_;
  std::deque<std::string> order_;
};

DeliveredReports& delivered_reports() {
  static DeliveredReports d;
  return d;
}

// One load-change-save of a queue at a time in this process; the lock file
// beside the queue does the same across the processes that share the data
// root (a second flock from this process would wait for itself, hence the
// mutex first). A send holds both from its enqueue to the end of its flush,
// delivery included: nothing another send saves meanwhile is lost, and no
// report is posted by two flushes at once. The flush's budget bounds how
// long one send holds them.
std::mutex& queue_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Declared in this order so that the lock file is let go before the mutex.
struct QueueLock {
  std::unique_lock<std::mutex> guard;
  std::unique_ptr<platform::HeldLock> held;
};

// The queue's folder, when it is the data root's own.
Result<fs::path> queue_folder(platform::Env& env, const fs::path& data_root) {
  fs::path folder = data_root / issue_reporting::kIssueReportingDirName;
  if (auto own = config::refuse_linked_data_folder(env, folder); !own) return fail(own.error());
  return folder;
}

Result<QueueLock> lock_queue(platform::Env& env, const fs::path& data_root) {
  QueueLock lock{std::unique_lock(queue_mutex()), nullptr};
  auto folder = queue_folder(env, data_root);
  if (!folder) return fail(folder.error());
  if (auto made = env.create_folders(*folder); !made) return fail(shown(*folder) + ": " + made.error());
  const fs::path lock_file = support_report_queue_path(data_root).concat(".lock");
  auto held = env.lock_file(lock_file, /*wait=*/true);
  if (!held) return fail(shown(lock_file) + ": " + held.error());
  if (!*held) return fail(shown(lock_file) + ": not taken");
  lock.held = std::move(*held);
  return lock;
}

// The queue as stored, less the reports this process already delivered.
std::vector<QueuedSupportReport> load_undelivered(platform::Env& env, const fs::path& data_root) {
  auto entries = load_support_report_queue(env, data_root);
  std::erase_if(entries,
                [](const QueuedSupportReport& e) { return delivered_reports().contains(e.payload.report_id); });
  return entries;
}

// ---- Reading ------------------------------------------------------------

Result<const Json*> field(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return fail("missing field `" + std::string(key) + "`");
  return &*it;
}

Result<std::string> text_field(const Json& object, std::string_view key) {
  auto v = field(object, key);
  if (!v) return fail(v.error());
  return json_string(**v);
}

Result<std::uint64_t> uint_field(const Json& object, std::string_view key, std::uint64_t max) {
  auto v = field(object, key);
  if (!v) return fail(v.error());
  return json_uint(**v, max);
}

Result<SupportDiagnosticsSummary> summary_from_json(const Json& v) {
  if (!v.is_object())
    return fail("invalid type: " + json_type_description(v) + ", expected struct SupportDiagnosticsSummary");
  SupportDiagnosticsSummary s;
  auto app_version = text_field(v, "app_version");
  if (!app_version) return fail(app_version.error());
  s.app_version = std::move(*app_version);
  auto services = field(v, "services");
  if (!services) return fail(services.error());
  if (!(*services)->is_object()) return fail("invalid type: " + json_type_description(**services) + ", expected a map");
  for (const auto& [name, status] : (*services)->items()) {
    auto text = json_string(status);
    if (!text) return fail(text.error());
    s.services[name] = std::move(*text);
  }
  auto runtime = text_field(v, "runtime_updates_status");
  if (!runtime) return fail(runtime.error());
  s.runtime_updates_status = std::move(*runtime);
  auto mir = text_field(v, "mir_beat_this_status");
  if (!mir) return fail(mir.error());
  s.mir_beat_this_status = std::move(*mir);
  return s;
}

Result<SupportReportPayload> payload_from_json(const Json& v) {
  if (!v.is_object())
    return fail("invalid type: " + json_type_description(v) + ", expected struct SupportReportPayload");
  SupportReportPayload p;
  auto id = text_field(v, "report_id");
  if (!id) return fail(id.error());
  p.report_id = std::move(*id);
  auto t = uint_field(v, "t_unix_seconds", std::numeric_limits<std::uint64_t>::max());
  if (!t) return fail(t.error());
  p.t_unix_seconds = *t;
  auto diagnostics = field(v, "diagnostics");
  if (!diagnostics) return fail(diagnostics.error());
  auto summary = summary_from_json(**diagnostics);
  if (!summary) return fail(summary.error());
  p.diagnostics = std::move(*summary);
  auto events = field(v, "recent_events");
  if (!events) return fail(events.error());
  if (!(*events)->is_array()) return fail("invalid type: " + json_type_description(**events) + ", expected a sequence");
  for (const auto& item : **events) {
    auto event = issue_reporting::issue_event_from_json(item);
    if (!event) return fail(event.error());
    p.recent_events.push_back(std::move(*event));
  }
  return p;
}

Result<QueuedSupportReport> entry_from_json(const Json& v) {
  if (!v.is_object())
    return fail("invalid type: " + json_type_description(v) + ", expected struct QueuedSupportReport");
  QueuedSupportReport e;
  auto payload = field(v, "payload");
  if (!payload) return fail(payload.error());
  auto p = payload_from_json(**payload);
  if (!p) return fail(p.error());
  e.payload = std::move(*p);
  auto attempts = uint_field(v, "attempts", std::numeric_limits<std::uint32_t>::max());
  if (!attempts) return fail(attempts.error());
  e.attempts = static_cast<std::uint32_t>(*attempts);
  auto next = uint_field(v, "next_attempt_unix_seconds", std::numeric_limits<std::uint64_t>::max());
  if (!next) return fail(next.error());
  e.next_attempt_unix_seconds = *next;
  return e;
}

bool listed(std::initializer_list<std::string_view> keys, const std::string& key) {
  return std::ranges::find(keys, key) != keys.end();
}

// A key met twice makes an entry unreadable only inside the records it
// defines (and inside the events they carry, by the events' own rule); keys
// it does not list are skipped whatever they hold, repeats included.
bool refuses_repeated_key(const JsonPath& path, const std::string& key) {
  if (path.empty()) return listed({"payload", "attempts", "next_attempt_unix_seconds"}, key);
  if (path[0] != "payload") return false;
  if (path.size() == 1) return listed({"report_id", "t_unix_seconds", "diagnostics", "recent_events"}, key);
  if (path[1] == "diagnostics") {
    if (path.size() == 2)
      return listed({"app_version", "services", "runtime_updates_status", "mir_beat_this_status"}, key);
    return path.size() == 3 && path[2] == "services";
  }
  if (path[1] == "recent_events" && path.size() >= 3 && !path[2].has_value()) {
    return issue_reporting::issue_event_refuses_repeated_key(JsonPath(path.begin() + 3, path.end()), key);
  }
  return false;
}

// The texts of a top-level array's elements, found without parsing them so
// that each can be read on its own. One pass over the bytes and no
// recursion, so no nesting can exhaust the stack: strings are passed over
// whole with their escapes, brackets of both kinds only counted, and bytes
// that are not UTF-8 taken as they come (the element that holds them fails
// its own reading). Nothing when the text does not begin as an array;
// `whole` is false when something around or between the elements is wrong:
// an empty element, a missing end, anything after the end.
struct ArrayElements {
  std::vector<std::string_view> elements;
  bool whole = true;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<ArrayElements> split_array_elements(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_json_space(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return std::nullopt;
  ++i;
  ArrayElements out;
  auto take = [&](std::size_t begin, std::size_t end) {
    while (begin < end && is_json_space(text[begin])) ++begin;
    while (end > begin && is_json_space(text[end - 1])) --end;
    if (begin == end) {
      out.whole = false;
    } else {
      out.elements.push_back(text.substr(begin, end - begin));
    }
  };
  std::size_t start = i;
  std::size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      take(start, i);
      start = i + 1;
    } else if (c == ']' && depth == 0) {
      // "[]" and "[ ]" hold no element; an empty one anywhere else is wrong.
      if (!out.elements.empty() || !out.whole ||
          text.substr(start, i - start).find_first_not_of(" \t\n\r") != std::string_view::npos) {
        take(start, i);
      }
      for (++i; i < text.size(); ++i) {
        if (!is_json_space(text[i])) out.whole = false;
      }
      return out;
    }
  }
  // Cut short: what stands after the last separator may still be a whole
  // element (only the array's end missing).
  out.whole = false;
  std::string_view rest = text.substr(start);
  if (rest.find_first_not_of(" \t\n\r") != std::string_view::npos) take(start, text.size());
  return out;
}

// ---- Delivery -----------------------------------------------------------

IssueEvent support_report_event(platform::Env& env, const config::AppConfig& config,
                                const SupportReportPayload& payload) {
  std::string detail;
  try {
    detail = dump_compact(support_report_payload_to_json(payload));
  } catch (const std::exception&) {
    detail = "{}";
  }
  std::vector<issue_reporting::IssueBreadcrumb> breadcrumbs;
  std::size_t taken = 0;
  for (auto it = payload.recent_events.rbegin();
       it != payload.recent_events.rend() && taken < kSupportReportRecentEvents; ++it, ++taken) {
    breadcrumbs.push_back(
        {it->t_unix_seconds, std::string(issue_reporting::issue_severity_display(it->severity)) + ": " + it->message});
  }
  return issue_reporting::build_issue_event(
      payload.t_unix_seconds, issue_reporting::IssueSeverity::info,
      issue_reporting::ManualSupportReport{payload.report_id}, std::string(kSupportReportMessage),
      issue_reporting::redact_issue_text(detail, issue_reporting::kDetailLimit), {{"report_id", payload.report_id}},
      issue_reporting::collect_runtime_metadata(env, config), std::move(breadcrumbs),
      config::ConfigStore(env, config.reelhall_home).kpis_if_recorded());
}

bool attempt_delivery(platform::Env& env, const config::AppConfig& config, const SupportReportPayload& payload,
                      std::chrono::milliseconds timeout) {
  auto sentry = load_sentry_config(env);
  if (!sentry) {
    std::string line = "[issue-reporting:support-report] queued " + payload.report_id + " because " +
                       issue_reporting_status(env, true).message + "\n";
    std::fputs(line.c_str(), stderr);
    return false;
  }
  SentryEnvelope envelope = build_sentry_envelope(*sentry, support_report_event(env, config, payload));
  return deliver_sentry_envelope(sentry->envelope_url, std::move(envelope.bytes), timeout);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The caller holds the queue's lock, which made the folder.
Status save_locked(platform::Env& env, const fs::path& data_root, const std::vector<QueuedSupportReport>& entries) {
  const fs::path file = support_report_queue_path(data_root);
  // A file that did not read whole is kept beside before it is replaced: the
  // reports it holds in a form this shell does not read are someone's.
  if (auto before = env.read_file(file); before && read_support_report_queue(*before).damaged) {
    if (auto kept = config::keep_damaged_copy(env, file, *before); !kept) {
      return fail("could not keep a copy of the unreadable " + shown(file) + ": " + kept.error());
    }
  }
  std::string text;
  try {
    OrderedJson array = OrderedJson::array();
    for (const auto& e : entries) array.push_back(queued_support_report_to_json(e));
    text = dump_pretty(array);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (auto replaced = env.replace_file(file, text); !replaced) return fail(shown(file) + ": " + replaced.error());
  return ok();
}

struct FlushOutcome {
  std::vector<std::string> delivered;  // in this flush, in queue order
  Status saved;
};

// Tries every due entry once, at one `now` for the whole flush, while the
// flush's time lasts, and saves what remains; the caller holds the queue's
// lock. An empty queue is left as it is. Entries the time did not reach stay
// as they were, due for the next flush: a tracker that never answers costs
// kSupportReportFlushBudget, not 3 seconds for every one of up to 16
// reports.
FlushOutcome flush_queue(platform::Env& env, const config::AppConfig& config) {
  FlushOutcome outcome;
  const std::uint64_t now = unix_seconds(env);
  const auto deadline = env.monotonic_now() + kSupportReportFlushBudget;
  auto entries = load_undelivered(env, config.reelhall_home);
  if (entries.empty()) return outcome;
  std::vector<QueuedSupportReport> remaining;
  for (auto& entry : entries) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - env.monotonic_now());
    if (now < entry.next_attempt_unix_seconds || left.count() <= 0) {
      remaining.push_back(std::move(entry));
      continue;
    }
    if (attempt_delivery(env, config, entry.payload, std::min(left, kEnvelopePostTimeout))) {
      outcome.delivered.push_back(entry.payload.report_id);
      continue;
    }
    if (entry.attempts < std::numeric_limits<std::uint32_t>::max()) ++entry.attempts;
    entry.next_attempt_unix_seconds = saturating_add(now, support_report_retry_delay(entry.attempts));
    remaining.push_back(std::move(entry));
  }
  outcome.saved = save_locked(env, config.reelhall_home, remaining);
  if (!outcome.saved) delivered_reports().add(outcome.delivered);
  return outcome;
}

}  // namespace

fs::path support_report_queue_path(const fs::path& data_root) {
  return data_root / issue_reporting::kIssueReportingDirName / kSupportReportQueueFileName;
}

std::uint64_t support_report_retry_delay(std::uint32_t attempts) {
  switch (attempts) {
    case 0:
    case 1: return 120;
    case 2: return 300;
    case 3: return 600;
    case 4: return 1800;
    default: return 3600;
  }
}

OrderedJson support_report_payload_to_json(const SupportReportPayload& payload) {
  OrderedJson services = OrderedJson::object();
  for (const auto& [name, status] : payload.diagnostics.services) services[name] = status;
  OrderedJson diagnostics = OrderedJson::object();
  diagnostics["app_version"] = payload.diagnostics.app_version;
  diagnostics["services"] = std::move(services);
  diagnostics["runtime_updates_status"] = payload.diagnostics.runtime_updates_status;
  diagnostics["mir_beat_this_status"] = payload.diagnostics.mir_beat_this_status;
  OrderedJson events = OrderedJson::array();
  for (const auto& e : payload.recent_events) events.push_back(issue_reporting::issue_event_to_json(e));
  OrderedJson j = OrderedJson::object();
  j["report_id"] = payload.report_id;
  j["t_unix_seconds"] = payload.t_unix_seconds;
  j["diagnostics"] = std::move(diagnostics);
  j["recent_events"] = std::move(events);
  return j;
}

OrderedJson queued_support_report_to_json(const QueuedSupportReport& entry) {
  OrderedJson j = OrderedJson::object();
  j["payload"] = support_report_payload_to_json(entry.payload);
  j["attempts"] = entry.attempts;
  j["next_attempt_unix_seconds"] = entry.next_attempt_unix_seconds;
  return j;
}

SupportReportQueueText read_support_report_queue(std::string_view text) {
  SupportReportQueueText out;
  auto split = split_array_elements(text);
  if (!split) {
    out.damaged = true;
    return out;
  }
  out.damaged = !split->whole;
  for (std::string_view element : split->elements) {
    auto parsed = parse_strict_json(element, refuses_repeated_key);
    auto entry = parsed ? entry_from_json(*parsed) : Result<QueuedSupportReport>(fail(parsed.error()));
    if (entry) {
      out.entries.push_back(std::move(*entry));
    } else {
      out.damaged = true;
    }
  }
  return out;
}

OrderedJson support_report_result_to_json(const SupportReportResult& result) {
  OrderedJson j = OrderedJson::object();
  j["queued"] = result.queued;
  j["sent"] = result.sent;
  j["report_id"] = result.report_id;
  j["message"] = result.message;
  return j;
}

std::vector<QueuedSupportReport> load_support_report_queue(platform::Env& env, const fs::path& data_root) {
  if (!queue_folder(env, data_root)) return {};
  auto text = env.read_file(support_report_queue_path(data_root));
  if (!text) return {};
  return read_support_report_queue(*text).entries;
}

Status save_support_report_queue(platform::Env& env, const fs::path& data_root,
                                 const std::vector<QueuedSupportReport>& entries) {
  auto lock = lock_queue(env, data_root);
  if (!lock) return fail(lock.error());
  return save_locked(env, data_root, entries);
}

Result<SupportReportResult> send_support_report(platform::Env& env, const config::AppConfig& config,
                                                const SupportDiagnosticsSummary& summary) {
  if (!config.issue_reporting_opt_in) return fail(std::string(kSupportReportsNeedConsent));
  // Refused before anything is read there: the recent events of a folder
  // elsewhere are not this shell's to send.
  if (auto folder = queue_folder(env, config.reelhall_home); !folder) return fail(folder.error());

  SupportReportPayload payload;
  payload.t_unix_seconds = unix_seconds(env);
  payload.report_id = report_ids().next(payload.t_unix_seconds, env.process_id());
  payload.recent_events = issue_reporting::read_recent_events(env, config, kSupportReportRecentEvents);
  payload.diagnostics = summary;
  const std::string report_id = payload.report_id;

  auto lock = lock_queue(env, config.reelhall_home);
  if (!lock) return fail(lock.error());
  auto entries = load_undelivered(env, config.reelhall_home);
  const std::uint64_t t = payload.t_unix_seconds;
  entries.push_back(QueuedSupportReport{std::move(payload), 0, t});
  if (entries.size() > kSupportReportQueueLimit)
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kSupportReportQueueLimit));
  if (auto saved = save_locked(env, config.reelhall_home, entries); !saved) return fail(saved.error());

  FlushOutcome flushed = flush_queue(env, config);
  if (!flushed.saved) return fail(flushed.saved.error());

  SupportReportResult result;
  result.report_id = report_id;
  result.sent = std::ranges::find(flushed.delivered, report_id) != flushed.delivered.end();
  result.queued = !result.sent;
  result.message = std::string(result.sent ? kSupportReportSent : kSupportReportQueued);
  return result;
}

}  // namespace marrowby::issue_reporting_sentry
