#pragma once
// The service manager: owner of the three local service processes of one
// start (the analysis API, the control plane and the web UI), with their start
// times, a copy of the configuration, the folders they need, the search path
// they get, and the two flags that say whether exits are to be reported.
//
// A manager is private to start_services until it is stored in the shared
// slot (ServiceManagerSlot); afterwards every operation on it runs with the
// slot's lock held by its caller, so no two of them overlap on one manager.
//
// The manager reaches the system only through the door it was made with
// (files, processes, clocks, ports); the door must outlive every operation
// on the manager, not the manager itself.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "framework/app.h"
#include "platform/env.h"
#include "platform/process.h"
#include "service_manager/health_gate.h"
#include "service_manager/records.h"
#include "shell_events/shell_events.h"
#include "support/poison_mutex.h"
#include "support/result.h"

namespace marrowby::service_manager {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum class Service { analysis, control_plane, web };

// The services in the order of every list, event sequence and console output.
inline constexpr std::array<Service, 3> kServices{Service::analysis, Service::control_plane, Service::web};

// "analysis", "control-plane", "web": names in records, events, console lines.
std::string_view service_name(Service s);
// "analysis.pid", "control-plane.pid", "web.pid" in reelhall_home/run.
std::string_view pid_file_name(Service s);
// "analysis-api.log", "control-plane.log", "web-ui.log" in reelhall_home/logs.
std::string_view log_file_name(Service s);
// The configured port and host of a service.
std::uint16_t service_port(const config::AppConfig& config, Service s);
const std::string& service_host(const config::AppConfig& config, Service s);

// One service's place in the manager. A start time is present only while a
// process is.
struct ServiceProcess {
  std::optional<platform::ChildProcess> process;
  std::optional<Clock::time_point> started_at;
};

class ServiceManager {
 public:
  // Takes the configuration copy and the two folders; touches no file except
  // to test for existence. Composes the search path from, in this order and
  // each only when it exists: the runtime folder (when it holds the node
  // program), runtime/venv/bin, runtime/python-home/bin, workspace/.venv/bin,
  // then the PATH of the door's environment when it is set and valid UTF-8;
  // joined by ":".
  ServiceManager(platform::Env& env, config::AppConfig config, fs::path workspace_dir, fs::path runtime_dir);

  ServiceManager(ServiceManager&& other) noexcept;
  // Replacing a manager closes the health gate of its services.
  ServiceManager& operator=(ServiceManager&& other) noexcept;
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;
  // Releases the processes without stopping them and closes the health gate.
  ~ServiceManager();

  platform::Env& env() const { return *env_; }
  const config::AppConfig& config() const { return config_; }
  const fs::path& workspace_dir() const { return workspace_dir_; }
  const fs::path& runtime_dir() const { return runtime_dir_; }
  const fs::path& logs_dir() const { return logs_dir_; }
  const std::string& path_env() const { return path_env_; }

  ServiceProcess& service(Service s) { return services_[static_cast<std::size_t>(s)]; }
  const ServiceProcess& service(Service s) const { return services_[static_cast<std::size_t>(s)]; }
  // Whether any of the three slots holds a process.
  bool has_processes() const;

  std::atomic<bool>& monitoring() { return monitoring_; }
  std::atomic<bool>& stopping() { return stopping_; }
  bool is_monitoring() const { return monitoring_.load(); }
  bool is_stopping() const { return stopping_.load(); }

  // Exits that the status snapshot reaped while the services were watched:
  // the crash monitor never sees those processes again, so they wait here
  // to be reported by the next collect_exited_services, once. A launch and a
  // stop forget them (the services they concern are gone either way).
  void note_unreported_exit(shell_events::ServiceExitedPayload exit) { unreported_exits_.push_back(std::move(exit)); }
  std::vector<shell_events::ServiceExitedPayload> take_unreported_exits() {
    return std::exchange(unreported_exits_, {});
  }

  // The gate of the services launched last: the health waits that follow a
  // launch report through it, and it closes when those services are stopped,
  // relaunched or their manager is replaced.
  const std::shared_ptr<HealthWaitGate>& health_gate() const { return health_gate_; }
  // Closes the current gate and opens a new one for the next launch.
  void renew_health_gate();

  // The exclusive lock on the data root's services (see start_services),
  // held for as long as the manager is; a later manager of the same data
  // root in this process shares it.
  const std::shared_ptr<platform::HeldLock>& data_root_lock() const { return data_root_lock_; }
  void hold_data_root_lock(std::shared_ptr<platform::HeldLock> lock) { data_root_lock_ = std::move(lock); }

 private:
  platform::Env* env_;
  config::AppConfig config_;
  std::array<ServiceProcess, 3> services_;
  fs::path workspace_dir_;
  fs::path runtime_dir_;
  fs::path logs_dir_;
  std::string path_env_;
  std::atomic<bool> monitoring_{false};
  std::atomic<bool> stopping_{false};
  std::shared_ptr<HealthWaitGate> health_gate_ = std::make_shared<HealthWaitGate>();
  std::shared_ptr<platform::HeldLock> data_root_lock_;
  std::vector<shell_events::ServiceExitedPayload> unreported_exits_;
};

// The lock file in the data root that the shell running the data root's
// services holds (note: its process id); see start_services.
inline constexpr std::string_view kServicesLockName = "services.lock";

class CrashMonitors;

// The shared slot, registered once by the application assembly. Empty at
// start; start_services puts a new manager in it. The slot also owns the
// crash monitors that watch it (crash_monitor.h): destroying the slot stops
// and joins them before the manager goes.
class ServiceManagerSlot : public PoisonMutex<std::optional<ServiceManager>> {
 public:
  ServiceManagerSlot();
  ~ServiceManagerSlot();
  ServiceManagerSlot(const ServiceManagerSlot&) = delete;
  ServiceManagerSlot& operator=(const ServiceManagerSlot&) = delete;

  CrashMonitors& crash_monitors() const { return *crash_monitors_; }

 private:
  std::unique_ptr<CrashMonitors> crash_monitors_;
};

// ---- launch ----

// The next.js start script: workspace/apps/web/node_modules/next/dist/bin/next
// when it exists, else workspace/node_modules/next/dist/bin/next when that
// exists, else the first (whether it exists or not).
fs::path resolve_next_bin(platform::Env& env, const fs::path& workspace_dir);

// Spawns the analysis API, the control plane and the web UI, each in its own
// process group with its log file (emptied first, never through a link; a
// log that is another file's name as well is replaced by a new file instead,
// see SpawnRequest::output_file) as standard output and error, each starting
// from the whole environment of the manager's door. A logs folder that is a
// symbolic link is refused before anything is spawned, with the text of
// config::refuse_linked_data_folder. On success stores the three processes
// and start times (on the door's monotonic clock), opens a new health gate,
// clears `stopping`, sets `monitoring` and writes the pid files. On failure
// answers the error text and stops whatever this call had already spawned,
// leaving the manager as it was. Blocking; does not wait for the services to
// answer.
Status start_all(ServiceManager& manager);

// ---- pid files (reelhall_home/run) ----

// A run folder that is a symbolic link is left alone by all of these: no pid
// file is read, written or deleted through it (start_services refuses such a
// folder before it gets here).
//
// Creates the run folder and writes the decimal id without a line end; every
// failure is ignored.
void write_pid_file(platform::Env& env, const fs::path& home, std::string_view file_name, std::uint32_t pid);
// Writes the pid file of every service that holds a process.
void write_pid_files(const ServiceManager& manager);
// Deletes the file; every failure (a missing file included) is ignored.
void remove_pid_file(platform::Env& env, const fs::path& home, std::string_view file_name);
// Stops the services an earlier run of the shell left behind and deletes the
// three pid files, when the run folder exists. A process a pid file names is
// stopped, with its process group, only when it is recognisably one of the
// services: it leads its own process group, its working folder lies under
// <home>/runtime (that folder itself: when a symbolic link stands in its
// place, nothing is stopped), and it was started before the pid file was
// written (a process started later has only inherited the id). Anything else
// is left alone. Waits up to about three seconds (on the door's clock) for
// stopped processes to end, so that their ports are free again. Never fails.
//
// Only the holder of the data root's services lock may call it: the files of
// a live shell name services that are not orphans.
void cleanup_orphans(platform::Env& env, const fs::path& home);
void cleanup_orphans(const ServiceManager& manager);

// ---- status ----

// One health probe per service, then one non-blocking look at each process; a
// process found exited is released, its slot and start time emptied and its
// pid file removed, and while the services are watched (monitoring, not
// stopping) its exit is kept for the crash monitor (note_unreported_exit).
// Three records in service order. Never fails.
std::vector<ServiceStatusRecord> service_status_snapshot(ServiceManager& manager);

struct ServiceStatusLine {
  ServiceState state = ServiceState::stopped;
  std::optional<std::uint32_t> pid;
  std::string detail;
  bool exited = false;
  int exit_code = 0;  // when `exited`
};
// The status rule for one service; may empty the slot it is given. `now` is
// a reading of the clock the start times came from (the manager's door).
ServiceStatusLine service_status(ServiceProcess& slot, bool healthy, Clock::time_point now);

// ---- exit detection ----

// While `monitoring` is set and `stopping` is not: reaps every service whose
// process has exited (console line, slot emptied, pid file removed) and
// answers one payload per exit in service order, those the status snapshot
// reaped since the last call among them. Otherwise the empty list.
std::vector<shell_events::ServiceExitedPayload> collect_exited_services(ServiceManager& manager);

// ---- stop protocol ----

// The waits of the stop protocol, on the clock of the manager's door; the
// defaults are the shell's.
struct StopTimings {
  std::chrono::milliseconds poll_pause{2000};
  std::chrono::seconds max_wait{119};  // the wait ends once more than this has passed
  int exit_checks = 30;
  std::chrono::milliseconds exit_check_pause{100};
  std::chrono::milliseconds request_timeout{5000};
};

// The stop protocol: closes the health gate, sets `stopping`, clears
// `monitoring`, asks the analysis API to shut down (POST /shutdown) and, only
// when it answers that it defers, polls GET /status every poll_pause while it
// reports itself busy, up to the limit; then kills the three process groups,
// empties the start times and removes the three pid files. The progress goes
// out through `events` as "marrowby://shutdown-progress" (a silent emitter
// sends nothing). Answers success when every process held is confirmed gone,
// otherwise an error naming the services that could not be stopped (their
// handles are released in any case).
Status run_stop_protocol(ServiceManager& manager, const shell_events::ShellEvents& events,
                         const StopTimings& timings = {});

// The silent stop of stop_services, restart_services and the database reset.
Status stop_all(ServiceManager& manager);

// The stop with progress events, for the shutdown-once routine and the menu's
// "Restart Services". Never fails; every failure inside is swallowed. The
// caller holds the slot's lock; the manager stays valid (and in its slot).
// Afterwards the crash monitors of the application's slot are told to end
// at once instead of at their next wake (their threads are joined by
// stop_crash_monitors, or with the slot).
void shutdown_gracefully(ServiceManager& manager, const framework::AppHandle& app);

// Takes the process out of the slot and kills its group, then checks up to
// exit_checks times, exit_check_pause apart on the door's clock, kills again
// if needed and releases the handle. Answers an error when the process was
// not seen to exit.
Status stop_child(platform::Env& env, ServiceProcess& slot, std::string_view name, const StopTimings& timings = {});

}  // namespace marrowby::service_manager
