#include "config/config_store.h"

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/damaged_file.h"
#include "support/json.h"
#include "support/text.h"

namespace marrowby::config {

namespace fs = std::filesystem;

namespace {

// Serialises every load, save and load-change-save of desktop-config.json in
// this process, whatever store or door it goes through. Recursive so that a
// change callback of modify that itself loads or saves cannot deadlock.
std::recursive_mutex& config_file_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// The lock files this process holds on desktop-config.json, outermost first,
// one per data root. Touched only by the thread that owns config_file_mutex(),
// so a nested lock of that thread finds its own here instead of waiting for
// itself (a second flock on the same file would).
struct HeldConfigLock {
  fs::path data_root;
  std::unique_ptr<platform::HeldLock> lock;
};
std::vector<HeldConfigLock>& held_config_locks() {
  static std::vector<HeldConfigLock> held;
  return held;
}

// One load-change-save of kpi-stats.json at a time in this process;
// kpi-stats.json.lock does the same across the processes that share the data
// root. Unserialised updates would lose each other's increments.
std::mutex& kpis_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Every failure of a save, whatever its cause, reads the same way to the
// commands that answer it.
std::unexpected<std::string> save_failed(std::string_view error) {
  return fail(failed_to("save desktop configuration", error));
}

void bump(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

}  // namespace

// The process-wide mutex plus, at the outermost level of a thread, the lock
// file in the data root that serialises the processes sharing it. A lock
// file that cannot be taken does not stop a read; error() then holds the text
// that refuses the save.
class ConfigStore::ConfigLock {
 public:
  ConfigLock(platform::Env& env, const fs::path& data_root) : guard_(config_file_mutex()) {
    for (const auto& held : held_config_locks()) {
      if (held.data_root == data_root) return;
    }
    if (auto st = env.create_folders(data_root); !st) {
      error_ = st.error();
      return;
    }
    const fs::path lock_file = data_root / kAppConfigLockFileName;
    auto lock = env.lock_file(lock_file, /*wait=*/true);
    if (!lock || !*lock) {
      error_ = shown(lock_file) + ": " + (lock ? std::string("not taken") : lock.error());
      return;
    }
    held_config_locks().push_back(HeldConfigLock{data_root, std::move(*lock)});
    owns_ = true;
  }
  ~ConfigLock() {
    if (owns_) held_config_locks().pop_back();
  }
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

  const std::optional<std::string>& error() const { return error_; }

 private:
  std::lock_guard<std::recursive_mutex> guard_;
  bool owns_ = false;
  std::optional<std::string> error_;
};

// What load_kpis read, and the stored bytes when it read them as the default
// record instead (not UTF-8, breaking the read rules, or of another schema
// version): the next update replaces them for good.
struct ConfigStore::StoredKpis {
  DesktopKpis kpis;
  std::optional<std::string> discarded;
};

ConfigStore::ConfigStore(platform::Env& env) : ConfigStore(env, resolve_data_root(env)) {}

ConfigStore::ConfigStore(platform::Env& env, fs::path data_root) : env_(&env), data_root_(std::move(data_root)) {}

fs::path ConfigStore::resolve_data_root(const platform::Env& env) {
  if (auto dir = env.data_home()) return *dir / kDataRootName;
  if (auto dir = env.home()) return *dir / kDataRootName;
  return fs::path(kFallbackDataRoot);
}

std::uint64_t ConfigStore::now_unix_seconds() const { return unix_seconds(env_->wall_now()); }

// ---- desktop-config.json ----------------------------------------------------

AppConfig ConfigStore::defaults() const { return default_app_config(data_root_, now_unix_seconds()); }

Result<std::optional<AppConfig>> ConfigStore::read_stored() const {
  const fs::path file = app_config_path(data_root_);
  auto info = env_->target_info(file);
  if (!info || info->type == platform::FileType::kNone) return std::optional<AppConfig>();
  auto bytes = env_->read_file(file);
  if (!bytes) return fail(bytes.error());
  if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  AppConfig config;
  if (auto parsed = parse_app_config(*bytes)) {
    config = std::move(*parsed);
  } else {
    config = defaults();
  }
  config.reelhall_home = data_root_;
  if (!config.first_run_unix_seconds) config.first_run_unix_seconds = now_unix_seconds();
  return std::optional<AppConfig>(std::move(config));
}

// Before the first save over a file that does not parse, its bytes are kept
// beside it: the load read it as the defaults, and the save would otherwise
// replace the user's settings for good.
Status ConfigStore::keep_if_damaged(const fs::path& file) const {
  auto bytes = env_->read_file(file);
  if (!bytes) return ok();  // missing or unreadable: nothing to judge
  if (is_valid_utf8(*bytes) && parse_app_config(*bytes)) return ok();
  auto kept = keep_damaged_copy(*env_, file, *bytes);
  if (!kept) return fail("could not keep a copy of the unreadable " + shown(file) + ": " + kept.error());
  return ok();
}

// The caller holds the ConfigLock of the data root.
Status ConfigStore::save_locked(const AppConfig& config) const {
  auto json = app_config_to_json(config);
  if (!json) return save_failed(json.error());
  if (auto st = env_->create_folders(data_root_); !st) return save_failed(st.error());
  const fs::path file = app_config_path(data_root_);
  if (auto st = keep_if_damaged(file); !st) return save_failed(st.error());
  if (auto st = env_->replace_file(file, dump_pretty(*json)); !st) return save_failed(st.error());
  return ok();
}

// The caller holds `lock`. A missing file is created with the defaults.
Result<AppConfig> ConfigStore::load_locked(const ConfigLock& lock) const {
  auto stored = read_stored();
  if (!stored) return fail(stored.error());
  if (*stored) return std::move(**stored);
  AppConfig config = defaults();
  if (lock.error()) return save_failed(*lock.error());
  if (auto st = save_locked(config); !st) return fail(st.error());
  return config;
}

Result<AppConfig> ConfigStore::load() const {
  {
    std::lock_guard lock(config_file_mutex());
    auto stored = read_stored();
    if (!stored) return fail(stored.error());
    if (*stored) return std::move(**stored);
  }
  // Creating it is a save: another process may be creating or changing it
  // at the same moment, so look again under the lock file.
  ConfigLock lock(*env_, data_root_);
  return load_locked(lock);
}

Status ConfigStore::save(const AppConfig& config) const {
  // A record that cannot be written creates nothing, not even the lock file.
  if (auto json = app_config_to_json(config); !json) return save_failed(json.error());
  ConfigLock lock(*env_, data_root_);
  if (lock.error()) return save_failed(*lock.error());
  return save_locked(config);
}

Result<AppConfig> ConfigStore::modify(const std::function<bool(AppConfig&)>& change) const {
  ConfigLock lock(*env_, data_root_);
  auto loaded = load_locked(lock);
  if (!loaded) return loaded;
  AppConfig config = std::move(*loaded);
  if (!change(config)) return config;
  if (lock.error()) return save_failed(*lock.error());
  if (auto st = save_locked(config); !st) return fail(st.error());
  return config;
}

// ---- kpi-stats.json -----------------------------------------------------------

ConfigStore::StoredKpis ConfigStore::read_stored_kpis() const {
  auto bytes = env_->read_file(data_root_ / kKpisFileName);
  if (!bytes) return {};
  auto kpis = parse_kpis(*bytes);
  if (!kpis || kpis->schema_version != kKpisSchemaVersion) return {DesktopKpis{}, std::move(*bytes)};
  return {std::move(*kpis), std::nullopt};
}

DesktopKpis ConfigStore::load_kpis() const { return read_stored_kpis().kpis; }

std::optional<DesktopKpis> ConfigStore::kpis_if_recorded() const {
  DesktopKpis kpis = load_kpis();
  if (!kpis_recorded(kpis)) return std::nullopt;
  return kpis;
}

Status ConfigStore::save_kpis(const DesktopKpis& kpis) const {
  std::string text;
  try {
    text = dump_pretty(kpis_to_ordered_json(kpis));
  } catch (const std::exception& e) {
    return fail(failed_to("save usage metrics", std::string("invalid data: ") + e.what()));
  }
  if (auto st = env_->create_folders(data_root_); !st) return fail(failed_to("save usage metrics", st.error()));
  if (auto st = env_->replace_file(data_root_ / kKpisFileName, text); !st) {
    return fail(failed_to("save usage metrics", st.error()));
  }
  return ok();
}

std::uint64_t ConfigStore::elapsed_ms_since(std::chrono::steady_clock::time_point start) const {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(env_->monotonic_now() - start).count();
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

// Load, change, stamp and save under the metrics' locks; every failure
// dropped.
void ConfigStore::update_kpis(const std::function<void(DesktopKpis&)>& change) const {
  try {
    std::lock_guard lock(kpis_mutex());
    if (!env_->create_folders(data_root_)) return;
    auto file_lock = env_->lock_file(data_root_ / kKpisLockFileName, /*wait=*/true);
    if (!file_lock || !*file_lock) return;
    StoredKpis stored = read_stored_kpis();
    DesktopKpis kpis = std::move(stored.kpis);
    change(kpis);
    kpis.schema_version = kKpisSchemaVersion;
    kpis.last_updated_unix_seconds = now_unix_seconds();
    // The history in a file read as the default record is kept before it is
    // replaced; the update leaves a record of this version, so once.
    if (stored.discarded && !keep_damaged_copy(*env_, data_root_ / kKpisFileName, *stored.discarded)) return;
    (void)save_kpis(kpis);
  } catch (...) {  // NOLINT(bugprone-empty-catch)
    // Metrics never fail their caller.
  }
}

void ConfigStore::record_startup_attempt() const {
  update_kpis([](DesktopKpis& k) { bump(k.startup_attempts); });
}

void ConfigStore::record_runtime_prepare_failure() const {
  update_kpis([](DesktopKpis& k) {
    bump(k.startup_failures);
    k.last_startup_failed_stage = "prepare_runtime";
  });
}

void ConfigStore::record_start_all_failure() const {
  update_kpis([](DesktopKpis& k) {
    bump(k.startup_failures);
    k.last_startup_failed_stage = "start_all";
  });
}

void ConfigStore::record_startup_total(std::chrono::steady_clock::time_point start) const {
  const std::uint64_t ms = elapsed_ms_since(start);
  update_kpis([ms](DesktopKpis& k) { k.last_startup_total_ms = ms; });
}

void ConfigStore::record_service_restart() const {
  update_kpis([](DesktopKpis& k) { bump(k.service_restarts); });
}

void ConfigStore::record_health_wait_success(std::uint64_t elapsed) const {
  update_kpis([elapsed](DesktopKpis& k) {
    bump(k.health_wait_runs);
    bump(k.health_wait_successes);
    k.last_health_wait_ms = elapsed;
    k.last_health_wait_success_ms = elapsed;
  });
}

void ConfigStore::record_health_wait_timeout(std::uint64_t elapsed) const {
  update_kpis([elapsed](DesktopKpis& k) {
    bump(k.health_wait_runs);
    bump(k.health_wait_timeouts);
    k.last_health_wait_ms = elapsed;
    k.last_health_wait_timeout_ms = elapsed;
  });
}

void ConfigStore::record_runtime_update_check() const {
  update_kpis([](DesktopKpis& k) { bump(k.runtime_update_checks); });
}

void ConfigStore::record_runtime_update_result(std::chrono::steady_clock::time_point start, bool check_failed) const {
  const std::uint64_t ms = elapsed_ms_since(start);
  update_kpis([ms, check_failed](DesktopKpis& k) {
    k.last_runtime_update_check_ms = ms;
    if (check_failed) bump(k.runtime_update_errors);
  });
}

void ConfigStore::record_diagnostics_export() const {
  update_kpis([](DesktopKpis& k) { bump(k.diagnostics_exports); });
}

}  // namespace marrowby::config
