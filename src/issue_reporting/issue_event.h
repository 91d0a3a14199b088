#pragma once
// Issue events: the records that describe what went wrong, and their JSON
// forms.
//
// Writing: record objects keep their declared field order, maps (tags,
// backend_available) are written in ascending byte order of their keys, and an
// absent optional value is written as null, except `kpis`, whose key is left
// out when absent. The compact form has no white space at all; the pretty form
// indents by two blanks. Non-ASCII text is written as raw UTF-8, so the same
// event always gives the same bytes and the compact form is one line.
//
// Reading is strict: required keys must be present, the enumerations must be
// one of their lower-case words, integers must be plain integers in range, and
// a key repeated inside a record object (the event, its kind, runtime,
// breadcrumbs or metrics) rejects it; inside `tags` and `backend_available` a
// repeated key is allowed and the later value wins. Unknown keys are skipped
// at every level.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/kpis.h"
#include "support/json.h"
#include "support/result.h"

namespace marrowby::issue_reporting {

enum class IssueSeverity { debug, info, warning, error, fatal };

// "debug", "info", ... (the JSON form and the tracker's level).
std::string_view issue_severity_name(IssueSeverity severity);
// "Debug", "Info", ... (where a severity is written into a text).
std::string_view issue_severity_display(IssueSeverity severity);

struct StartupFailure {
  std::string stage;
  std::optional<std::string> code;
  bool operator==(const StartupFailure&) const = default;
};
struct ServiceFailure {
  std::string service;
  std::optional<std::int32_t> exit_code;
  bool was_busy = false;
  bool operator==(const ServiceFailure&) const = default;
};
struct UpdateFailure {
  std::string component;
  std::optional<std::string> code;
  bool operator==(const UpdateFailure&) const = default;
};
struct Crash {
  std::string component;
  std::optional<std::string> code;
  bool operator==(const Crash&) const = default;
};
struct ManualSupportReport {
  std::string report_id;
  bool operator==(const ManualSupportReport&) const = default;
};

// Internally tagged by "type" in JSON.
using IssueEventKind = std::variant<StartupFailure, ServiceFailure, UpdateFailure, Crash, ManualSupportReport>;

// The kind's tag value: "startup_failure", "service_failure",
// "update_failure", "crash" or "manual_support_report".
std::string_view issue_event_kind_name(const IssueEventKind& kind);

struct IssueBreadcrumb {
  std::uint64_t t_unix_seconds = 0;
  std::string message;
  bool operator==(const IssueBreadcrumb&) const = default;
};

using TextMap = std::map<std::string, std::string>;

struct RuntimeMetadata {
  std::string shell_version;
  std::optional<std::string> payload_version;
  std::string platform;
  std::string arch;
  std::map<std::string, bool> backend_available;
  bool operator==(const RuntimeMetadata&) const = default;
};

struct IssueEvent {
  std::uint64_t t_unix_seconds = 0;
  IssueSeverity severity = IssueSeverity::error;
  IssueEventKind kind;
  std::string message;
  std::optional<std::string> detail;
  TextMap tags;
  RuntimeMetadata runtime;
  std::vector<IssueBreadcrumb> breadcrumbs;
  std::optional<config::DesktopKpis> kpis;
  bool operator==(const IssueEvent&) const = default;
};

// The event as a JSON object in declared field order. Texts must be valid
// UTF-8 (every built event's are).
OrderedJson issue_event_to_json(const IssueEvent& event);
// One line, no white space; fails only for texts that are not valid UTF-8.
Result<std::string> encode_issue_event_compact(const IssueEvent& event);
// Two-space indented, no final line break.
Result<std::string> encode_issue_event_pretty(const IssueEvent& event);

// Reads one event from its JSON text (optionally surrounded by white space).
Result<IssueEvent> decode_issue_event(std::string_view text);
// Reads a JSON array of events; any bad element rejects the whole array.
Result<std::vector<IssueEvent>> decode_issue_events(std::string_view text);
// Reads an event from a value that is already parsed (duplicate keys can no
// longer be seen there; use the text forms when they matter).
Result<IssueEvent> issue_event_from_json(const Json& value);
// The duplicate-key rule of the text forms, for readers that hold events
// inside records of their own and parse them with parse_strict_json: whether
// `key` met twice in the object at `path` (counted from the event object
// itself) rejects the event.
bool issue_event_refuses_repeated_key(const JsonPath& path, const std::string& key);

}  // namespace marrowby::issue_reporting
