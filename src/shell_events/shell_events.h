#pragma once
// The shell's events to the page, in one place: every event name, every
// payload, and the one emitter that sends them. Nothing else in the shell
// calls the framework's emit.
//
// Emitting is quiet: a listener-less page, a closed window or a headless run
// drops the event without a word, and a failure to deliver never reaches the
// caller. Safe from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "support/json.h"

namespace marrowby::shell_events {

inline constexpr std::string_view kStartupStepEvent = "marrowby://startup-step";
inline constexpr std::string_view kHealthUpdateEvent = "marrowby://health-update";
inline constexpr std::string_view kServiceExitedEvent = "marrowby://service-exited";
inline constexpr std::string_view kShutdownProgressEvent = "marrowby://shutdown-progress";
inline constexpr std::string_view kOpenDiagnosticsEvent = "marrowby://open-diagnostics";
inline constexpr std::string_view kOpenHelpEvent = "marrowby://open-help";

// Every event the shell sends; the page's copies of these names are checked
// against this list.
inline constexpr std::array<std::string_view, 6> kShellEventNames = {
    kStartupStepEvent,      kHealthUpdateEvent,    kServiceExitedEvent,
    kShutdownProgressEvent, kOpenDiagnosticsEvent, kOpenHelpEvent,
};

// marrowby://startup-step. status is "active", "done" or "failed". The
// extraction of the payload from the resources sends step and status only
// (label and detail absent from the JSON, not null).
struct StartupStepPayload {
  std::string step;
  std::string status;
  std::string label;
  std::optional<std::string> detail;
  bool operator==(const StartupStepPayload&) const = default;
};
// All four keys in ascending key order (detail, label, status, step); an
// absent detail is null.
OrderedJson to_json(const StartupStepPayload& payload);

// marrowby://health-update: which services answered their health probe.
struct HealthUpdate {
  bool analysis = false;
  bool control_plane = false;
  bool web = false;
  bool all_healthy = false;
  bool operator==(const HealthUpdate&) const = default;
};
OrderedJson to_json(const HealthUpdate& update);

// marrowby://service-exited: a watched service that exited.
struct ServiceExitedPayload {
  std::string service;  // "analysis", "control-plane" or "web"
  // The exit code as the platform maps it (a death by signal s reads 128 + s).
  std::optional<std::int32_t> exit_code;
  bool was_busy = false;
  bool operator==(const ServiceExitedPayload&) const = default;
};
OrderedJson to_json(const ServiceExitedPayload& payload);

// The one emitter. Cheap to copy; holds a copy of the application handle it
// was made from, or nothing (then every call does nothing: commands run
// without an application in some tests and tools).
class ShellEvents {
 public:
  ShellEvents() = default;  // silent
  explicit ShellEvents(const framework::AppHandle& app);
  explicit ShellEvents(const framework::AppHandle* app_or_null);

  void startup_step(const StartupStepPayload& payload) const;
  void startup_step(std::string_view step, std::string_view status, std::string_view label,
                    std::optional<std::string> detail) const;
  // The extraction's short form: {"step": step, "status": status}.
  void extraction_step(std::string_view step, std::string_view status) const;
  void health_update(const HealthUpdate& update) const;
  void service_exited(const ServiceExitedPayload& payload) const;
  // The text of one shutdown-progress line, sent as a JSON string.
  void shutdown_progress(std::string_view text) const;
  void open_diagnostics() const;
  void open_help() const;

 private:
  void send(std::string_view event, const OrderedJson& payload) const;
  std::optional<framework::AppHandle> app_;
};

}  // namespace marrowby::shell_events
