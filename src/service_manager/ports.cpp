#include "service_manager/ports.h"

#include <algorithm>
#include <vector>

namespace marrowby::service_manager {

Status ensure_service_ports(platform::Env& env, config::AppConfig& config) {
  std::uint16_t* fields[] = {&config.analysis_port, &config.control_plane_port, &config.web_port};
  std::vector<std::uint16_t> settled;
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint16_t& port = *fields[i];
    const bool shared = std::find(settled.begin(), settled.end(), port) != settled.end();
    if (!shared && env.is_port_available(port)) {
      settled.push_back(port);
      continue;
    }
    // A picked port must not be one that another of the three holds, or two
    // services would be told to listen on the same port.
    auto taken = [&](std::uint16_t p) {
      if (std::find(settled.begin(), settled.end(), p) != settled.end()) return true;
      for (std::size_t j = i + 1; j < 3; ++j) {
        if (*fields[j] == p) return true;
      }
      return false;
    };
    std::uint16_t picked = 0;
    for (int attempt = 0; attempt < 32; ++attempt) {
      auto free_port = env.find_free_port();
      if (!free_port) return fail(free_port.error());
      if (!taken(*free_port)) {
        picked = *free_port;
        break;
      }
    }
    if (picked == 0) return fail("Failed to find free port: every port offered is already assigned to a service");
    port = picked;
    settled.push_back(port);
  }
  return ok();
}

namespace {

// An IPv6 literal (the loopback "::1") goes in brackets in an address.
std::string http_address(const std::string& host, std::uint16_t port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::string web_ui_url(const config::AppConfig& config) { return http_address(config.web_host, config.web_port); }

Result<std::string> local_web_ui_url(const config::AppConfig& config) {
  if (!config::is_loopback_host(config.web_host)) {
    return fail("Failed to open the web UI: host " + config.web_host + " is not the loopback interface");
  }
  return web_ui_url(config);
}

}  // namespace marrowby::service_manager
