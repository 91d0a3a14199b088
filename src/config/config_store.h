#pragma once
// The owner of one data root's stored configuration and usage metrics:
// desktop-config.json and kpi-stats.json, with the locks that keep their
// writers apart, in this process and across the processes that share the
// data root.
//
// A command makes one store (cheap: it holds the door and the data root),
// loads the configuration once and hands the record down; the saves and the
// metric updates happen where the shell's steps make them. The store reaches
// the disk only through the door it was given.
//
// Every method may be called from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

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
  // else the relative ".marrowby-desktop".
  static std::filesystem::path resolve_data_root(const platform::Env& env);

  platform::Env& env() const { return *env_; }
  const std::filesystem::path& data_root() const { return data_root_; }

  // ---- desktop-config.json ------------------------------------------------
  // The load rules of load_app_config (defaults written when the file is
  // missing; unparsable reads as the defaults; reelhall_home is the data root).
  Result<AppConfig> load() const;
  // Writes the whole record (a failure reads "Failed to save desktop
  // configuration: …"); an unparsable file is kept beside first.
  Status save(const AppConfig& config) const;
  // Load, change, and save when `change` answers true, under the
  // configuration's lock; answers the record as it stands afterwards.
  Result<AppConfig> modify(const std::function<bool(AppConfig&)>& change) const;

  // ---- kpi-stats.json -------------------------------------------------------
  // The stored record or the default record; never fails.
  DesktopKpis load_kpis() const;
  // The updaters: one locked load-change-save each; they never fail their
  // caller (a failure is dropped).
  void record_startup_attempt() const;
  void record_runtime_prepare_failure() const;
  void record_start_all_failure() const;
  void record_startup_total(std::chrono::steady_clock::time_point start) const;
  void record_service_restart() const;
  void record_health_wait_success(std::uint64_t elapsed_ms) const;
  void record_health_wait_timeout(std::uint64_t elapsed_ms) const;
  void record_runtime_update_check() const;
  void record_runtime_update_result(std::chrono::steady_clock::time_point start, bool check_failed) const;
  void record_diagnostics_export() const;

 private:
  platform::Env* env_;
  std::filesystem::path data_root_;
};

}  // namespace marrowby::config
