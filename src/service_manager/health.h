#pragma once
// Health probes of the three local services and the health wait that follows
// a start or a restart.
//
// A probe is one GET with a 350 ms total budget on loopback (never through a
// proxy). The analysis API and the control plane are healthy when /health
// answers 2xx with a body that contains `"ok":true` or `"ok": true`; the web
// UI is healthy when its root answers 2xx (its body is not read).
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "config/app_config.h"
#include "config/config_store.h"
#include "service_manager/health_gate.h"
#include "service_manager/service_manager.h"
#include "shell_events/shell_events.h"

namespace marrowby::service_manager {

inline constexpr std::chrono::milliseconds kHealthProbeTimeout{350};
inline constexpr std::chrono::milliseconds kHealthPassPause{500};
inline constexpr std::uint64_t kStartHealthWaitSecs = 90;
inline constexpr std::uint64_t kRestartHealthWaitSecs = 60;

// "http://{host}:{port}/health" for the analysis API and the control plane,
// "http://{host}:{port}/" for the web UI.
std::string health_url(const config::AppConfig& config, Service s);

// One probe by the rule above; every failure counts as not healthy.
bool probe_health_url(const std::string& url);

// Probes the three services one after the other.
shell_events::HealthUpdate probe_all_services(const config::AppConfig& config);

// Probes in passes 500 ms apart until all three answer or a pass finishes at
// least timeout_secs whole seconds after the start, both measured on the
// clock of the store's door. Every pass is reported as a
// "marrowby://health-update" event and a "healthy" start-up step; each
// service's first healthy pass, and the end, are written to the standard error
// stream; the end is recorded in the store's metrics. Answers the last pass.
//
// Every report passes `gate` (the gate of the launch the wait follows, see
// ServiceManager::health_gate). Once it is closed, because those services
// were stopped or replaced, or once `stop` is requested (the application
// ends), the wait ends at once without a further report, a time-out line or
// a metric. Without a gate it ends only by itself or through `stop`.
shell_events::HealthUpdate wait_for_services_healthy(const config::ConfigStore& store, const config::AppConfig& config,
                                                     std::uint64_t timeout_secs,
                                                     const shell_events::ShellEvents& events,
                                                     std::shared_ptr<HealthWaitGate> gate = nullptr,
                                                     const std::stop_token& stop = {});

// The body of the task start_services spawns: the "Warming up" step, then a
// 90-second health wait through `gate`.
void warm_up_services(const config::ConfigStore& store, const config::AppConfig& config,
                      const shell_events::ShellEvents& events, std::shared_ptr<HealthWaitGate> gate = nullptr,
                      const std::stop_token& stop = {});

// The body of the task restart_services spawns: a 60-second health wait
// through `gate`.
void warm_up_restarted_services(const config::ConfigStore& store, const config::AppConfig& config,
                                const shell_events::ShellEvents& events, std::shared_ptr<HealthWaitGate> gate = nullptr,
                                const std::stop_token& stop = {});

}  // namespace marrowby::service_manager
