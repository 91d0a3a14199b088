#pragma once
// The records that carry the local services' state out of the service
// manager: one status line per service, and the payload of
// "marrowby://service-exited". Plain values, written as compact JSON with
// every key present (absent values as null); the shell never reads them back.
// Header-only, so that readers of these records need not link the manager.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace marrowby::service_manager {

enum class ServiceState { starting, healthy, failed, stopped };

inline std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::starting: return "starting";
    case ServiceState::healthy: return "healthy";
    case ServiceState::failed: return "failed";
    case ServiceState::stopped: return "stopped";
  }
  return "stopped";
}

// One service's line in a status list.
struct ServiceStatusRecord {
  std::string name;  // "analysis", "control-plane" or "web"
  ServiceState status = ServiceState::stopped;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  std::optional<std::string> detail;

  bool operator==(const ServiceStatusRecord&) const = default;
};

// A service that exited while it was being watched.
struct ServiceExitedPayload {
  std::string service;  // "analysis", "control-plane" or "web"
  // The exit code as the platform maps it (a death by signal s reads 128 + s).
  std::optional<std::int32_t> exit_code;
  bool was_busy = false;

  bool operator==(const ServiceExitedPayload&) const = default;
};

inline OrderedJson to_json(const ServiceStatusRecord& r) {
  OrderedJson j = OrderedJson::object();
  j["name"] = r.name;
  j["status"] = std::string(service_state_name(r.status));
  j["pid"] = r.pid ? OrderedJson(*r.pid) : OrderedJson(nullptr);
  j["port"] = r.port ? OrderedJson(*r.port) : OrderedJson(nullptr);
  j["detail"] = r.detail ? OrderedJson(*r.detail) : OrderedJson(nullptr);
  return j;
}

inline OrderedJson to_json(const std::vector<ServiceStatusRecord>& list) {
  OrderedJson j = OrderedJson::array();
  for (const auto& r : list) j.push_back(to_json(r));
  return j;
}

inline OrderedJson to_json(const ServiceExitedPayload& p) {
  OrderedJson j = OrderedJson::object();
  j["service"] = p.service;
  j["exit_code"] = p.exit_code ? OrderedJson(*p.exit_code) : OrderedJson(nullptr);
  j["was_busy"] = p.was_busy;
  return j;
}

}  // namespace marrowby::service_manager
