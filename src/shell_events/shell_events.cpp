/*
 * Builds the JSON payloads of the shell's events and sends them through the application handle
 * that a ShellEvents may hold. Every public method ends in send, which drops the event when there
 * is no handle and swallows any exception that emit throws.
 */
#include "shell_events/shell_events.h"

#include <utility>

namespace marrowby::shell_events {

OrderedJson to_json(const StartupStepPayload& payload) {
  OrderedJson out = OrderedJson::object();
  // Keys are inserted in ascending order, and OrderedJson keeps that order. An absent detail
  // becomes an explicit null, not a missing key.
  out["detail"] = payload.detail ? OrderedJson(*payload.detail) : OrderedJson(nullptr);
  out["label"] = payload.label;
  out["status"] = payload.status;
  out["step"] = payload.step;
  return out;
}

OrderedJson to_json(const HealthUpdate& update) {
  OrderedJson out = OrderedJson::object();
  out["analysis"] = update.analysis;
  out["control_plane"] = update.control_plane;
  out["web"] = update.web;
  out["all_healthy"] = update.all_healthy;
  return out;
}

OrderedJson to_json(const ServiceExitedPayload& payload) {
  OrderedJson out = OrderedJson::object();
  out["service"] = payload.service;
  // A missing exit code is sent as null, so the exit_code key is always present.
  out["exit_code"] = payload.exit_code ? OrderedJson(*payload.exit_code) : OrderedJson(nullptr);
  out["was_busy"] = payload.was_busy;
  return out;
}

ShellEvents::ShellEvents(const framework::AppHandle& app) : app_(app) {}

ShellEvents::ShellEvents(const framework::AppHandle* app_or_null) {
  // A null pointer leaves app_ empty, which makes this emitter silent.
  if (app_or_null != nullptr) app_ = *app_or_null;
}

void ShellEvents::startup_step(const StartupStepPayload& payload) const { send(kStartupStepEvent, to_json(payload)); }

void ShellEvents::startup_step(std::string_view step, std::string_view status, std::string_view label,
                               std::optional<std::string> detail) const {
  // Returns before the four strings are built when there is nothing to send to.
  if (!app_) return;
  startup_step(StartupStepPayload{std::string(step), std::string(status), std::string(label), std::move(detail)});
}

void ShellEvents::extraction_step(std::string_view step, std::string_view status) const {
  if (!app_) return;
  OrderedJson payload = OrderedJson::object();
  // Sends only step and status under the startup-step event name; label and detail are left out of
  // the JSON.
  payload["step"] = step;
  payload["status"] = status;
  send(kStartupStepEvent, payload);
}

void ShellEvents::health_update(const HealthUpdate& update) const { send(kHealthUpdateEvent, to_json(update)); }

void ShellEvents::service_exited(const ServiceExitedPayload& payload) const {
  send(kServiceExitedEvent, to_json(payload));
}

void ShellEvents::shutdown_progress(std::string_view text) const {
  if (!app_) return;
  // The payload is a bare JSON string, not an object.
  send(kShutdownProgressEvent, OrderedJson(std::string(text)));
}

void ShellEvents::open_diagnostics() const { send(kOpenDiagnosticsEvent, OrderedJson(nullptr)); }

void ShellEvents::open_help() const { send(kOpenHelpEvent, OrderedJson(nullptr)); }

void ShellEvents::send(std::string_view event, const OrderedJson& payload) const {
  if (!app_) return;
  try {
    app_->emit(std::string(event), payload);
  } catch (...) {  // NOLINT(bugprone-empty-catch)
    // A page that cannot be reached simply misses the event.
  }
}

}  // namespace marrowby::shell_events
