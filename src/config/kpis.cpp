#include "config/kpis.h"

#include <array>
#include <limits>
#include <mutex>

#include "config/damaged_file.h"
#include "support/io.h"
#include "support/text.h"
#include "support/time.h"

namespace marrowby::config {
namespace {

namespace fs = std::filesystem;

// One load-change-save of kpi-stats.json at a time in this process;
// kpi-stats.json.lock does the same across the processes that share the data
// root. Unserialised updates would lose each other's increments.
std::mutex& kpis_mutex() {
  static std::mutex mutex;
  return mutex;
}

using U64 = std::uint64_t DesktopKpis::*;
using OptU64 = std::optional<std::uint64_t> DesktopKpis::*;
using OptText = std::optional<std::string> DesktopKpis::*;

enum class Kind { kSchema, kU64, kOptU64, kOptText };

struct Field {
  const char* key;
  Kind kind;
  U64 u64 = nullptr;
  OptU64 opt_u64 = nullptr;
  OptText opt_text = nullptr;
};

// Declaration order.
const std::array<Field, 17>& fields() {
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
  auto missing = [&f]() { return fail(std::string("missing field `") + f.key + "`"); };
  auto wrap = [&f](const std::string& e) { return fail(std::string("`") + f.key + "`: " + e); };
  switch (f.kind) {
    case Kind::kSchema: {
      if (!v) return missing();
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
  return ok();
}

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

void bump(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// What load_kpis read, and the stored bytes when they do not parse as a
// record (not UTF-8 or breaking the read rules).
struct StoredKpis {
  DesktopKpis kpis;
  std::optional<std::string> unparsable;
};

StoredKpis read_stored(const AppConfig& config) {
  auto bytes = read_file(kpis_path(config));
  if (!bytes) return {};
  if (!is_valid_utf8(*bytes)) return {DesktopKpis{}, std::move(*bytes)};
  auto parsed = parse_strict_json(*bytes);
  if (!parsed) return {DesktopKpis{}, std::move(*bytes)};
  auto kpis = kpis_from_json(*parsed);
  if (!kpis) return {DesktopKpis{}, std::move(*bytes)};
  if (kpis->schema_version != kKpisSchemaVersion) return {};
  return {std::move(*kpis), std::nullopt};
}

// Load, change, stamp and save under the metrics locks; every failure
// dropped. Without the lock file nothing is saved: an unserialised save could
// undo another process's update.
template <class Change>
void update(const AppConfig& config, Change&& change) {
  try {
    std::lock_guard lock(kpis_mutex());
    if (!create_dirs(config.reelhall_home)) return;
    auto file_lock = FileLock::acquire(config.reelhall_home / kKpisLockFileName);
    if (!file_lock) return;
    StoredKpis stored = read_stored(config);
    DesktopKpis kpis = std::move(stored.kpis);
    change(kpis);
    kpis.schema_version = kKpisSchemaVersion;
    kpis.last_updated_unix_seconds = unix_now_seconds();
    // The history in a file that does not parse is kept before it is replaced.
    if (stored.unparsable && !keep_damaged_copy(kpis_path(config), *stored.unparsable)) return;
    (void)save_kpis(config, kpis);
  } catch (...) {
    // Metrics never fail their caller.
  }
}

}  // namespace

fs::path kpis_path(const AppConfig& config) { return config.reelhall_home / kKpisFileName; }

Result<DesktopKpis> kpis_from_json(const Json& value) {
  DesktopKpis out;
  const auto& table = fields();
  if (value.is_array()) {
    if (value.size() != table.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected 17 values");
    }
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (auto st = read_field(table[i], &value[i], out); !st) return fail(st.error());
    }
    return out;
  }
  if (!value.is_object()) return fail("invalid type: " + json_type_description(value) + ", expected the metrics record");
  for (const Field& f : table) {
    auto it = value.find(f.key);
    if (auto st = read_field(f, it == value.end() ? nullptr : &*it, out); !st) return fail(st.error());
  }
  return out;
}

DesktopKpis load_kpis(const AppConfig& config) { return read_stored(config).kpis; }

Status save_kpis(const AppConfig& config, const DesktopKpis& kpis) {
  std::string text;
  try {
    text = dump_pretty(kpis_to_ordered_json(kpis));
  } catch (const std::exception& e) {
    return fail(failed_to("save usage metrics", std::string("invalid data: ") + e.what()));
  }
  fs::path target = kpis_path(config);
  if (auto st = create_dirs(target.parent_path()); !st) return fail(failed_to("save usage metrics", st.error()));
  if (auto st = write_file_atomic(target, text); !st) return fail(failed_to("save usage metrics", st.error()));
  return ok();
}

bool kpis_recorded(const DesktopKpis& kpis) { return !(kpis == DesktopKpis{}); }

std::optional<DesktopKpis> kpis_if_recorded(const AppConfig& config) {
  DesktopKpis kpis = load_kpis(config);
  if (!kpis_recorded(kpis)) return std::nullopt;
  return kpis;
}

Result<Json> kpis_to_json_value(const DesktopKpis& kpis) {
  try {
    return to_json<Json>(kpis);
  } catch (const std::exception& e) {
    return fail(std::string("invalid data: ") + e.what());
  }
}

OrderedJson kpis_to_ordered_json(const DesktopKpis& kpis) { return to_json<OrderedJson>(kpis); }

void record_startup_attempt(const AppConfig& config) {
  update(config, [](DesktopKpis& k) { bump(k.startup_attempts); });
}

void record_runtime_prepare_failure(const AppConfig& config) {
  update(config, [](DesktopKpis& k) {
    bump(k.startup_failures);
    k.last_startup_failed_stage = "prepare_runtime";
  });
}

void record_start_all_failure(const AppConfig& config) {
  update(config, [](DesktopKpis& k) {
    bump(k.startup_failures);
    k.last_startup_failed_stage = "start_all";
  });
}

void record_startup_total(const AppConfig& config, std::chrono::steady_clock::time_point start) {
  std::uint64_t ms = elapsed_ms(start);
  update(config, [ms](DesktopKpis& k) { k.last_startup_total_ms = ms; });
}

void record_service_restart(const AppConfig& config) {
  update(config, [](DesktopKpis& k) { bump(k.service_restarts); });
}

void record_health_wait_success(const AppConfig& config, std::uint64_t elapsed) {
  update(config, [elapsed](DesktopKpis& k) {
    bump(k.health_wait_runs);
    bump(k.health_wait_successes);
    k.last_health_wait_ms = elapsed;
    k.last_health_wait_success_ms = elapsed;
  });
}

void record_health_wait_timeout(const AppConfig& config, std::uint64_t elapsed) {
  update(config, [elapsed](DesktopKpis& k) {
    bump(k.health_wait_runs);
    bump(k.health_wait_timeouts);
    k.last_health_wait_ms = elapsed;
    k.last_health_wait_timeout_ms = elapsed;
  });
}

void record_runtime_update_check(const AppConfig& config) {
  update(config, [](DesktopKpis& k) { bump(k.runtime_update_checks); });
}

void record_runtime_update_result(const AppConfig& config, std::chrono::steady_clock::time_point start,
                                  bool check_failed) {
  std::uint64_t ms = elapsed_ms(start);
  update(config, [ms, check_failed](DesktopKpis& k) {
    k.last_runtime_update_check_ms = ms;
    if (check_failed) bump(k.runtime_update_errors);
  });
}

void record_diagnostics_export(const AppConfig& config) {
  update(config, [](DesktopKpis& k) { bump(k.diagnostics_exports); });
}

}  // namespace marrowby::config
