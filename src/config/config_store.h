#pragma once
// The owner of one data root's stored configuration and usage metrics:
// desktop-config.json and kpi-stats.json, with the locks that keep their
// writers apart, in this process and across the processes that share the
// data root (a second shell, marrowby-ctl).
//
// A command makes one store (cheap: it holds the door and the data root),
// loads the configuration once and hands the record down; the saves and the
// metric updates happen where the shell's steps make them. The store reaches
// the disk, the clocks and the environment only through the door it was
// given, which must outlive it.
//
// desktop-config.json is the only copy of the configuration: every load
// re-reads it. Its writers (save, modify) run under a process-wide lock and
// the lock file desktop-config.json.lock, so that no one loses another's
// change; a save's change callback may itself load or save through any store
// of the same data root without waiting for itself. Every write replaces the
// file whole through a uniquely named temporary file and a rename, so a
// reader never sees half a file and needs no lock. A file that does not parse
// is kept beside as desktop-config.json.corrupt-<time> before the first save
// replaces it. kpi-stats.json is handled the same way under
// kpi-stats.json.lock; a file of another schema version, which reads as the
// default record too, is kept beside in the same way before the first update
// replaces it.
//
// Every method may be called from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "config/app_config.h"
#include "config/kpis.h"
#include "platform/env.h"
#include "support/result.h"

namespace marrowby::config {

class ConfigStore {
 public:
  // The store of the data root the door's variables name (resolve_data_root).
  explicit ConfigStore(platform::Env& env);
  ConfigStore(platform::Env& env, std::filesystem::path data_root);

  // The data root: data_home()/marrowby-desktop, else home()/marrowby-desktop,
  // else the relative ".marrowby-desktop". Recomputed at every call; creates
  // nothing.
  static std::filesystem::path resolve_data_root(const platform::Env& env);

  platform::Env& env() const { return *env_; }
  const std::filesystem::path& data_root() const { return data_root_; }

  // Whole seconds since 1970 by the door's wall clock; 0 before 1970.
  std::uint64_t now_unix_seconds() const;

  // ---- desktop-config.json ------------------------------------------------
  // The stored configuration; reelhall_home is always the data root, and an
  // absent first-run time is filled with the current time (not saved).
  //  - No file (its metadata cannot be read, links followed): the defaults
  //    are saved (creating the folder and taking the lock file) and answered;
  //    a failure is the save's error.
  //  - A file that cannot be read, or is not UTF-8 ("stream did not contain
  //    valid UTF-8"), is the error; nothing is written.
  //  - A file that breaks the strict read rules reads as the defaults, for
  //    this use only; nothing is written.
  // A file that is there is read without the lock file: every writer
  // replaces it whole.
  Result<AppConfig> load() const;
  // Writes the whole record, as it stands, as pretty JSON to the data root's
  // desktop-config.json (creating the folder) under the locks. Every failure,
  // the lock file's included, is "Failed to save desktop configuration: …";
  // a reelhall_home that is not valid UTF-8 fails as invalid data and
  // creates nothing. The file is unchanged on failure.
  Status save(const AppConfig& config) const;
  // Load, change, and save when `change` answers true, all under the locks.
  // When the lock file cannot be taken the load still answers and only a
  // save is refused. Answers the record as it stands afterwards (saved or
  // not), or the load or save error (on a save error the file is unchanged);
  // `change` is not called after a load error.
  Result<AppConfig> modify(const std::function<bool(AppConfig&)>& change) const;

  // ---- kpi-stats.json -------------------------------------------------------
  // The stored record, or the default record when the file is missing,
  // unreadable, unparsable or of another schema version. Never writes, never
  // fails.
  DesktopKpis load_kpis() const;
  // load_kpis() when it differs from the default record, else nothing.
  std::optional<DesktopKpis> kpis_if_recorded() const;
  // Writes the record as pretty JSON (creating the folder); takes no lock. A
  // failure is "Failed to save usage metrics: …" and leaves the file as it was.
  Status save_kpis(const DesktopKpis& kpis) const;
  // The updaters: one load-change-save each under the metrics' locks, which
  // stamps schema_version 1 and the current time; counters saturate at
  // 2^64 - 1. They never fail their caller: a failure is dropped, and without
  // the lock file nothing is saved (an unserialised save could undo another
  // process's update). Durations run from `start`, an instant of the door's
  // monotonic clock, to now.
  void record_startup_attempt() const;
  void record_runtime_prepare_failure() const;
  void record_start_all_failure() const;
  void record_startup_total(std::chrono::steady_clock::time_point start) const;
  void record_service_restart() const;
  void record_health_wait_success(std::uint64_t elapsed_ms) const;
  void record_health_wait_timeout(std::uint64_t elapsed_ms) const;
  void record_runtime_update_check() const;
  // `check_failed`: the check answered an error text instead of an update state.
  void record_runtime_update_result(std::chrono::steady_clock::time_point start, bool check_failed) const;
  void record_diagnostics_export() const;

 private:
  class ConfigLock;
  struct StoredKpis;

  AppConfig defaults() const;
  Result<std::optional<AppConfig>> read_stored() const;
  Result<AppConfig> load_locked(const ConfigLock& lock) const;
  Status save_locked(const AppConfig& config) const;
  Status keep_if_damaged(const std::filesystem::path& file) const;
  StoredKpis read_stored_kpis() const;
  std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) const;
  void update_kpis(const std::function<void(DesktopKpis&)>& change) const;

  platform::Env* env_;
  std::filesystem::path data_root_;
};

}  // namespace marrowby::config
