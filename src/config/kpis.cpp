/*
 * Maps the metrics record to and from JSON through one table of its 17 fields, each naming a file
 * key, a kind and a member pointer. read_field decodes one value by its kind, kpis_from_json runs
 * it down the table for the object or the array form, and to_json walks the same table to build
 * either JSON flavour. parse_kpis puts a UTF-8 check and a strict parse, with is_record_key
 * deciding repeated keys, in front of kpis_from_json. The table's order has to follow
 * DesktopKpis's declaration order, since it gives both the file's key order and each value's
 * position in the array form.
 */
#include "config/kpis.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "support/text.h"

namespace marrowby::config {
namespace {

namespace fs = std::filesystem;

using U64 = std::uint64_t DesktopKpis::*;
using OptU64 = std::optional<std::uint64_t> DesktopKpis::*;
using OptText = std::optional<std::string> DesktopKpis::*;

enum class Kind { kSchema, kU64, kOptU64, kOptText };

// The kind picks which one member pointer is set: u64 for kU64, opt_u64 for kOptU64, opt_text for
// kOptText; kSchema sets none and goes straight to schema_version.
struct Field {
  const char* key;
  Kind kind;
  U64 u64 = nullptr;
  OptU64 opt_u64 = nullptr;
  OptText opt_text = nullptr;
};

// Declaration order.
const std::array<Field, 17>& fields() {
  // The array size, the entries and the 17 written out in kpis_from_json's length message all have
  // to agree.
  static const std::array<Field, 17> table = {{
      {"schema_version", Kind::kSchema},
      {"last_updated_unix_seconds", Kind::kU64, &DesktopKpis::last_updated_unix_seconds},
      {"startup_attempts", Kind::kU64, &DesktopKpis::startup_attempts},
      {"startup_failures", Kind::kU64, &DesktopKpis::startup_failures},
      {"service_restarts", Kind::kU64, &DesktopKpis::service_restarts},
      {"last_startup_total_ms", Kind::kOptU64, nullptr, &DesktopKpis::last_startup_total_ms},
      {"last_startup_failed_stage", Kind::kOptText, nullptr, nullptr, &DesktopKpis::last_startup_failed_stage},
      {"health_wait_runs", Kind::kU64, &DesktopKpis::health_wait_runs},
      {"health_wait_successes", Kind::kU64, &DesktopKpis::health_wait_successes},
      {"health_wait_timeouts", Kind::kU64, &DesktopKpis::health_wait_timeouts},
      {"last_health_wait_ms", Kind::kOptU64, nullptr, &DesktopKpis::last_health_wait_ms},
      {"last_health_wait_success_ms", Kind::kOptU64, nullptr, &DesktopKpis::last_health_wait_success_ms},
      {"last_health_wait_timeout_ms", Kind::kOptU64, nullptr, &DesktopKpis::last_health_wait_timeout_ms},
      {"runtime_update_checks", Kind::kU64, &DesktopKpis::runtime_update_checks},
      {"runtime_update_errors", Kind::kU64, &DesktopKpis::runtime_update_errors},
      {"last_runtime_update_check_ms", Kind::kOptU64, nullptr, &DesktopKpis::last_runtime_update_check_ms},
      {"diagnostics_exports", Kind::kU64, &DesktopKpis::diagnostics_exports},
  }};
  return table;
}

// Reads one field's value; `v` is null for a missing key.
Status read_field(const Field& f, const Json* v, DesktopKpis& out) {
  // Only the required kinds report a missing key; the optional kinds take an absent key and a JSON
  // null alike as an empty value.
  auto missing = [&f]() { return fail(std::string("missing field `") + f.key + "`"); };
  auto wrap = [&f](const std::string& e) { return fail(std::string("`") + f.key + "`: " + e); };
  switch (f.kind) {
    case Kind::kSchema: {
      if (!v) return missing();
      // json_uint is given the 32-bit maximum as its bound, so the narrowing cast below only ever
      // sees a value that bound admitted.
      auto n = json_uint(*v, std::numeric_limits<std::uint32_t>::max());
      if (!n) return wrap(n.error());
      out.schema_version = static_cast<std::uint32_t>(*n);
      return ok();
    }
    case Kind::kU64: {
      if (!v) return missing();
      auto n = json_uint(*v);
      if (!n) return wrap(n.error());
      out.*(f.u64) = *n;
      return ok();
    }
    // Resetting on absent or null means a value left by an earlier read never survives a key the
    // text leaves out.
    case Kind::kOptU64: {
      if (!v || v->is_null()) {
        (out.*(f.opt_u64)).reset();
        return ok();
      }
      auto n = json_uint(*v);
      if (!n) return wrap(n.error());
      out.*(f.opt_u64) = *n;
      return ok();
    }
    case Kind::kOptText: {
      if (!v || v->is_null()) {
        (out.*(f.opt_text)).reset();
        return ok();
      }
      auto s = json_string(*v);
      if (!s) return wrap(s.error());
      out.*(f.opt_text) = std::move(*s);
      return ok();
    }
  }
  // Every Kind returns inside the switch; this line is reached only for a value outside the enum.
  return ok();
}

// Instantiated with Json and OrderedJson; the same insertions come out in table order in
// OrderedJson and in Json's own key order otherwise.
template <class J>
J to_json(const DesktopKpis& k) {
  J out = J::object();
  for (const Field& f : fields()) {
    switch (f.kind) {
      case Kind::kSchema: out[f.key] = k.schema_version; break;
      case Kind::kU64: out[f.key] = k.*(f.u64); break;
      case Kind::kOptU64: {
        const auto& v = k.*(f.opt_u64);
        out[f.key] = v ? J(*v) : J(nullptr);
        break;
      }
      case Kind::kOptText: {
        const auto& v = k.*(f.opt_text);
        out[f.key] = v ? J(*v) : J(nullptr);
        break;
      }
    }
  }
  return out;
}

// A key met twice makes the text unreadable only where it is one of the
// record's own; what the record does not define is skipped whatever it
// holds, repeats included, as desktop-config.json does.
bool is_record_key(const JsonPath& path, const std::string& key) {
  // An empty path is the record's top-level object. For example,
  // {"startup_attempts":1,"startup_attempts":2} is unreadable, while a repeated "extra" key is
  // skipped.
  return path.empty() && std::ranges::any_of(fields(), [&key](const Field& f) { return key == f.key; });
}

}  // namespace

fs::path kpis_path(const AppConfig& config) { return config.reelhall_home / kKpisFileName; }

Result<DesktopKpis> kpis_from_json(const Json& value) {
  DesktopKpis out;
  const auto& table = fields();
  // The array form is positional: index 0 is schema_version and index 5 is last_startup_total_ms.
  // The first value that fails stops the read, with an error naming its key.
  if (value.is_array()) {
    if (value.size() != table.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected 17 values");
    }
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (auto st = read_field(table[i], &value[i], out); !st) return fail(st.error());
    }
    return out;
  }
  // Any other JSON type, such as a bare number or string, is not a record.
  if (!value.is_object())
    return fail("invalid type: " + json_type_description(value) + ", expected the metrics record");
  // Only the table's keys are looked up, so keys the record does not define are never read.
  for (const Field& f : table) {
    auto it = value.find(f.key);
    if (auto st = read_field(f, it == value.end() ? nullptr : &*it, out); !st) return fail(st.error());
  }
  return out;
}

// Each failure collapses to nothing; the error text of the parse or the record read is dropped.
std::optional<DesktopKpis> parse_kpis(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto parsed = parse_strict_json(text, is_record_key);
  if (!parsed) return std::nullopt;
  auto kpis = kpis_from_json(*parsed);
  if (!kpis) return std::nullopt;
  return std::move(*kpis);
}

// The default record carries schema_version 1 and every counter at zero, so a record whose only
// change is last_updated_unix_seconds still counts as recorded.
bool kpis_recorded(const DesktopKpis& kpis) { return !(kpis == DesktopKpis{}); }

Result<Json> kpis_to_json_value(const DesktopKpis& kpis) {
  // An exception raised while building the value becomes an "invalid data: …" error instead of
  // leaving this function.
  try {
    return to_json<Json>(kpis);
  } catch (const std::exception& e) {
    return fail(std::string("invalid data: ") + e.what());
  }
}

// Unlike kpis_to_json_value, nothing is caught here, so an exception reaches the caller.
OrderedJson kpis_to_ordered_json(const DesktopKpis& kpis) { return to_json<OrderedJson>(kpis); }

}  // namespace marrowby::config
