/*
 * Converts issue events to and from JSON. Writing builds an ordered object field by field and
 * dumps it compact or pretty. In that object the kind is an object tagged by "type", and kpis is
 * written only when present. Reading runs in two passes. parse_event_text parses with a callback
 * that tracks what record each container is, and refuses a byte-order mark, nesting beyond
 * kMaxJsonDepth, and repeated keys in the event, its kind, runtime, kpis and each breadcrumb.
 * issue_event_from_json then checks each field's presence and type and stops at the first problem.
 * Keys the reader does not know are ignored.
 */
#include "issue_reporting/issue_event.h"

#include <limits>
#include <set>

namespace marrowby::issue_reporting {
namespace {

// Both tables are indexed by the enum's numeric value, so their order must follow IssueSeverity's
// declaration: issue_severity_name indexes with a cast, and severity_from_json casts the index
// back.
constexpr std::string_view kSeverityNames[] = {"debug", "info", "warning", "error", "fatal"};
constexpr std::string_view kSeverityDisplay[] = {"Debug", "Info", "Warning", "Error", "Fatal"};
// Indexed by the variant's index() in issue_event_kind_name, so the order must match
// IssueEventKind's alternatives.
constexpr std::string_view kKindNames[] = {"startup_failure", "service_failure", "update_failure", "crash",
                                           "manual_support_report"};

// An absent text is written as null, so the field is always present in the output.
// optional_text_field reads null and a missing key alike.
OrderedJson optional_text(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

OrderedJson kind_to_json(const IssueEventKind& kind) {
  OrderedJson j = OrderedJson::object();
  j["type"] = std::string(issue_event_kind_name(kind));
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, StartupFailure>) {
          j["stage"] = k.stage;
          j["code"] = optional_text(k.code);
        } else if constexpr (std::is_same_v<K, ServiceFailure>) {
          j["service"] = k.service;
          j["exit_code"] = k.exit_code ? OrderedJson(*k.exit_code) : OrderedJson(nullptr);
          j["was_busy"] = k.was_busy;
        } else if constexpr (std::is_same_v<K, UpdateFailure> || std::is_same_v<K, Crash>) {
          j["component"] = k.component;
          j["code"] = optional_text(k.code);
        } else {
          j["report_id"] = k.report_id;
        }
      },
      kind);
  return j;
}

OrderedJson runtime_to_json(const RuntimeMetadata& r) {
  OrderedJson j = OrderedJson::object();
  j["shell_version"] = r.shell_version;
  j["payload_version"] = optional_text(r.payload_version);
  j["platform"] = r.platform;
  j["arch"] = r.arch;
  OrderedJson backends = OrderedJson::object();
  // Names come out in the map's iteration order.
  for (const auto& [name, available] : r.backend_available) backends[name] = available;
  j["backend_available"] = std::move(backends);
  return j;
}

// --- reading ---------------------------------------------------------------

// Which record a JSON container is, for the duplicate-key rule.
enum class Role { other, event_array, event, kind, runtime, breadcrumbs, breadcrumb, kpis };

// Only these records have their keys checked. Tags, backend_available and anything under
// Role::other may repeat a key without being refused here.
bool checks_duplicates(Role r) {
  return r == Role::event || r == Role::kind || r == Role::runtime || r == Role::breadcrumb || r == Role::kpis;
}

// One frame per open container. last_key is the key read most recently in it, which decides the
// role of a container opened right after it.
struct Frame {
  Role role;
  std::set<std::string> keys;
  std::string last_key;
};

// Example: inside an event, an object opened after "runtime" becomes Role::runtime, and an array
// after "breadcrumbs" becomes Role::breadcrumbs, whose object items are Role::breadcrumb. An array
// after "kind" gets Role::other, so nothing under it is checked for duplicates; the field reader
// rejects it later by type.
Role child_role(const Frame& parent, bool child_is_object) {
  switch (parent.role) {
    case Role::event_array: return child_is_object ? Role::event : Role::other;
    case Role::event:
      if (child_is_object && parent.last_key == "kind") return Role::kind;
      if (child_is_object && parent.last_key == "runtime") return Role::runtime;
      if (child_is_object && parent.last_key == "kpis") return Role::kpis;
      if (!child_is_object && parent.last_key == "breadcrumbs") return Role::breadcrumbs;
      return Role::other;
    case Role::breadcrumbs: return child_is_object ? Role::breadcrumb : Role::other;
    default: return Role::other;
  }
}

Result<Json> parse_event_text(std::string_view text, Role root) {
  // The byte-order mark is refused here, before the parser sees the text.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return fail("byte-order mark before the JSON value");
  std::vector<Frame> stack;
  std::string duplicate;
  struct TooDeep {};
  // Returning false from a parser callback only drops that value, so TooDeep is thrown to stop the
  // parse at once.
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        // Checked when a container opens: one at depth kMaxJsonDepth or deeper aborts the whole
        // parse.
        if (depth >= kMaxJsonDepth) throw TooDeep{};
        bool is_object = event == E::object_start;
        // The root gets the asked role only when its shape fits: an object for Role::event, an
        // array for Role::event_array. A top-level object given to decode_issue_events becomes
        // Role::other, with no duplicate checks, and is then refused by the is_array test.
        Role role = stack.empty() ? ((root == Role::event) == is_object ? root : Role::other)
                                  : child_role(stack.back(), is_object);
        stack.push_back(Frame{role, {}, {}});
        break;
      }
      case E::object_end:
      case E::array_end:
        // The empty-stack guard keeps a stray end event from popping nothing.
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key:
        if (!stack.empty()) {
          Frame& f = stack.back();
          // For a key event, `parsed` holds the key as a string.
          f.last_key = parsed.get<std::string>();
          // Only the first duplicate is remembered and parsing goes on. A syntax error later in
          // the text therefore wins over the duplicate, since the duplicate is reported only after
          // a successful parse.
          if (checks_duplicates(f.role) && !f.keys.insert(f.last_key).second && duplicate.empty())
            duplicate = f.last_key;
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    // The arguments are the callback, true to throw on errors, and false so comments are not
    // allowed; a comment is a syntax error.
    Json value = Json::parse(text.begin(), text.end(), cb, true, false);
    if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
    return value;
  } catch (const TooDeep&) {
    return fail("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  } catch (const Json::exception& e) {
    // The library's own message becomes the error text.
    return fail(e.what());
  }
}

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

const Json* find(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<const Json*> required(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return fail(missing(key));
  return v;
}

// Fails with "missing field `key`" when absent. A present value's type is left to json_string.
Result<std::string> required_text(const Json& obj, std::string_view key) {
  auto v = required(obj, key);
  if (!v) return fail(v.error());
  return json_string(**v);
}

// A missing key and an explicit null both give an empty optional. Any other value must pass
// json_string.
Result<std::optional<std::string>> optional_text_field(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  auto s = json_string(*v);
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Only the exact lower-case names match; "Error" or a number is refused.
Result<IssueSeverity> severity_from_json(const Json& v) {
  if (!v.is_string()) return fail("invalid type: " + json_type_description(v) + ", expected a severity");
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(kSeverityNames); ++i)
    if (s == kSeverityNames[i]) return static_cast<IssueSeverity>(i);
  return fail("unknown variant `" + s + "`, expected one of `debug`, `info`, `warning`, `error`, `fatal`");
}

Result<IssueEventKind> kind_from_json(const Json& v) {
  if (!v.is_object()) return fail("invalid type: " + json_type_description(v) + ", expected an internally tagged kind");
  auto type = required_text(v, "type");
  if (!type) return fail(type.error());
  const std::string& t = *type;
  // These three kinds share one shape. startup_failure's main text is "stage"; update_failure's
  // and crash's is "component". The main text is checked before "code", so a missing main text is
  // reported first.
  if (t == "startup_failure" || t == "update_failure" || t == "crash") {
    const char* main_key = t == "startup_failure" ? "stage" : "component";
    auto main = required_text(v, main_key);
    if (!main) return fail(main.error());
    auto code = optional_text_field(v, "code");
    if (!code) return fail(code.error());
    if (t == "startup_failure") return StartupFailure{std::move(*main), std::move(*code)};
    if (t == "update_failure") return UpdateFailure{std::move(*main), std::move(*code)};
    return Crash{std::move(*main), std::move(*code)};
  }
  if (t == "service_failure") {
    ServiceFailure k;
    auto service = required_text(v, "service");
    if (!service) return fail(service.error());
    k.service = std::move(*service);
    // An absent or null exit_code leaves it unset. Otherwise json_int bounds it to the int32
    // range, so the cast loses nothing.
    if (const Json* code = find(v, "exit_code"); code && !code->is_null()) {
      auto n = json_int(*code, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
      if (!n) return fail(n.error());
      k.exit_code = static_cast<std::int32_t>(*n);
    }
    // was_busy is required even though exit_code is optional.
    auto busy = required(v, "was_busy");
    if (!busy) return fail(busy.error());
    auto b = json_bool(**busy);
    if (!b) return fail(b.error());
    k.was_busy = *b;
    return k;
  }
  if (t == "manual_support_report") {
    auto id = required_text(v, "report_id");
    if (!id) return fail(id.error());
    return ManualSupportReport{std::move(*id)};
  }
  // An unknown "type" fails only after "type" itself was found to be a text.
  return fail("unknown variant `" + t +
              "`, expected one of `startup_failure`, `service_failure`, `update_failure`, `crash`, "
              "`manual_support_report`");
}

// Every value must be a text; keys are taken as they are.
Result<TextMap> text_map_from_json(const Json& v) {
  if (!v.is_object()) return fail("invalid type: " + json_type_description(v) + ", expected a map");
  TextMap out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto s = json_string(it.value());
    if (!s) return fail(s.error());
    out[it.key()] = std::move(*s);
  }
  return out;
}

Result<RuntimeMetadata> runtime_from_json(const Json& v) {
  if (!v.is_object()) return fail("invalid type: " + json_type_description(v) + ", expected runtime metadata");
  RuntimeMetadata r;
  auto shell = required_text(v, "shell_version");
  if (!shell) return fail(shell.error());
  r.shell_version = std::move(*shell);
  auto payload = optional_text_field(v, "payload_version");
  if (!payload) return fail(payload.error());
  r.payload_version = std::move(*payload);
  auto platform = required_text(v, "platform");
  if (!platform) return fail(platform.error());
  r.platform = std::move(*platform);
  auto arch = required_text(v, "arch");
  if (!arch) return fail(arch.error());
  r.arch = std::move(*arch);
  auto backends = required(v, "backend_available");
  if (!backends) return fail(backends.error());
  // backend_available must be an object whose every value is a boolean; an empty object is
  // accepted.
  if (!(*backends)->is_object()) return fail("invalid type: " + json_type_description(**backends) + ", expected a map");
  for (auto it = (*backends)->begin(); it != (*backends)->end(); ++it) {
    auto b = json_bool(it.value());
    if (!b) return fail(b.error());
    r.backend_available[it.key()] = *b;
  }
  return r;
}

Result<IssueBreadcrumb> breadcrumb_from_json(const Json& v) {
  if (!v.is_object()) return fail("invalid type: " + json_type_description(v) + ", expected a breadcrumb");
  IssueBreadcrumb b;
  auto t = required(v, "t_unix_seconds");
  if (!t) return fail(t.error());
  auto n = json_uint(**t);
  if (!n) return fail(n.error());
  b.t_unix_seconds = *n;
  auto m = required_text(v, "message");
  if (!m) return fail(m.error());
  b.message = std::move(*m);
  return b;
}

}  // namespace

std::string_view issue_severity_name(IssueSeverity severity) {
  return kSeverityNames[static_cast<std::size_t>(severity)];
}

std::string_view issue_severity_display(IssueSeverity severity) {
  return kSeverityDisplay[static_cast<std::size_t>(severity)];
}

// Relies on kKindNames following the variant's order.
std::string_view issue_event_kind_name(const IssueEventKind& kind) { return kKindNames[kind.index()]; }

// Fields come out in insertion order. kpis is left out when absent, and the reader accepts either
// that or null.
OrderedJson issue_event_to_json(const IssueEvent& e) {
  OrderedJson j = OrderedJson::object();
  j["t_unix_seconds"] = e.t_unix_seconds;
  j["severity"] = std::string(issue_severity_name(e.severity));
  j["kind"] = kind_to_json(e.kind);
  j["message"] = e.message;
  j["detail"] = optional_text(e.detail);
  OrderedJson tags = OrderedJson::object();
  for (const auto& [k, v] : e.tags) tags[k] = v;
  j["tags"] = std::move(tags);
  j["runtime"] = runtime_to_json(e.runtime);
  OrderedJson crumbs = OrderedJson::array();
  for (const auto& b : e.breadcrumbs) {
    OrderedJson c = OrderedJson::object();
    c["t_unix_seconds"] = b.t_unix_seconds;
    c["message"] = b.message;
    crumbs.push_back(std::move(c));
  }
  j["breadcrumbs"] = std::move(crumbs);
  if (e.kpis) j["kpis"] = config::kpis_to_ordered_json(*e.kpis);
  return j;
}

// Any exception thrown while building or dumping becomes the error text instead of escaping.
Result<std::string> encode_issue_event_compact(const IssueEvent& event) {
  try {
    return dump_compact(issue_event_to_json(event));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::string> encode_issue_event_pretty(const IssueEvent& event) {
  try {
    return dump_pretty(issue_event_to_json(event));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Fields are checked in a fixed order (time, severity, kind, message, detail, tags, runtime,
// breadcrumbs, kpis), and the first failure is returned. An event with both a bad severity and a
// missing message reports the severity.
Result<IssueEvent> issue_event_from_json(const Json& v) {
  if (!v.is_object()) return fail("invalid type: " + json_type_description(v) + ", expected an issue event");
  IssueEvent e;
  auto t = required(v, "t_unix_seconds");
  if (!t) return fail(t.error());
  auto n = json_uint(**t);
  if (!n) return fail(n.error());
  e.t_unix_seconds = *n;

  auto sev = required(v, "severity");
  if (!sev) return fail(sev.error());
  auto severity = severity_from_json(**sev);
  if (!severity) return fail(severity.error());
  e.severity = *severity;

  auto kind_value = required(v, "kind");
  if (!kind_value) return fail(kind_value.error());
  auto kind = kind_from_json(**kind_value);
  if (!kind) return fail(kind.error());
  e.kind = std::move(*kind);

  auto message = required_text(v, "message");
  if (!message) return fail(message.error());
  e.message = std::move(*message);

  auto detail = optional_text_field(v, "detail");
  if (!detail) return fail(detail.error());
  e.detail = std::move(*detail);

  auto tags_value = required(v, "tags");
  if (!tags_value) return fail(tags_value.error());
  auto tags = text_map_from_json(**tags_value);
  if (!tags) return fail(tags.error());
  e.tags = std::move(*tags);

  auto runtime_value = required(v, "runtime");
  if (!runtime_value) return fail(runtime_value.error());
  auto runtime = runtime_from_json(**runtime_value);
  if (!runtime) return fail(runtime.error());
  e.runtime = std::move(*runtime);

  auto crumbs = required(v, "breadcrumbs");
  if (!crumbs) return fail(crumbs.error());
  if (!(*crumbs)->is_array()) return fail("invalid type: " + json_type_description(**crumbs) + ", expected a sequence");
  // Breadcrumbs are read in order. No kMaxBreadcrumbs cap is applied when reading; that cap
  // belongs to building.
  for (const auto& c : **crumbs) {
    auto b = breadcrumb_from_json(c);
    if (!b) return fail(b.error());
    e.breadcrumbs.push_back(std::move(*b));
  }

  // kpis may be missing or null. Any other value must pass config::kpis_from_json.
  if (const Json* k = find(v, "kpis"); k && !k->is_null()) {
    auto kpis = config::kpis_from_json(*k);
    if (!kpis) return fail(kpis.error());
    e.kpis = std::move(*kpis);
  }
  return e;
}

// Parses with the event's duplicate rules, then reads the fields.
Result<IssueEvent> decode_issue_event(std::string_view text) {
  auto parsed = parse_event_text(text, Role::event);
  if (!parsed) return fail(parsed.error());
  return issue_event_from_json(*parsed);
}

bool issue_event_refuses_repeated_key(const JsonPath& path, const std::string& /*key*/) {
  // The same records as checks_duplicates: the event, its kind, runtime and
  // metrics, and each breadcrumb; every key of theirs, none elsewhere.
  if (path.empty()) return true;
  // One step down, only the kind, runtime and kpis objects of the event refuse repeats.
  if (path.size() == 1) return path[0] == "kind" || path[0] == "runtime" || path[0] == "kpis";
  // The breadcrumb case takes a second path element without a value, which stands for any item of
  // the breadcrumbs array.
  return path.size() == 2 && path[0] == "breadcrumbs" && !path[1].has_value();
}

// One bad event fails the whole list, and the error does not say which item it was. An empty array
// gives an empty vector.
Result<std::vector<IssueEvent>> decode_issue_events(std::string_view text) {
  auto parsed = parse_event_text(text, Role::event_array);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_array()) return fail("invalid type: " + json_type_description(*parsed) + ", expected a sequence");
  std::vector<IssueEvent> out;
  for (const auto& item : *parsed) {
    auto e = issue_event_from_json(item);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace marrowby::issue_reporting
