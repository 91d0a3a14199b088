#pragma once
// The record that carries the local services' state out of the service
// manager: one status line per service. A plain value, written as compact
// JSON with every key present (absent values as null); the shell never reads
// it back. Header-only, so that its readers need not link the manager. (The
// payload of "marrowby://service-exited" is shell_events'
// ServiceExitedPayload.)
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

}  // namespace marrowby::service_manager
