#include "service_manager/health.h"

#include <cstdio>
#include <thread>

#include "config/kpis.h"
#include "config/startup_steps.h"
#include "http/http_client.h"
#include "support/time.h"

namespace marrowby::service_manager {

OrderedJson to_json(const HealthUpdate& h) {
  OrderedJson j = OrderedJson::object();
  j["analysis"] = h.analysis;
  j["control_plane"] = h.control_plane;
  j["web"] = h.web;
  j["all_healthy"] = h.all_healthy;
  return j;
}

std::string health_url(const config::AppConfig& config, Service s) {
  std::string url = "http://" + service_host(config, s) + ":" + std::to_string(service_port(config, s));
  return url + (s == Service::web ? "/" : "/health");
}

bool probe_health_url(const std::string& url) {
  http::Request request = http::Request::get(url);
  request.connect_timeout = kHealthProbeTimeout;
  request.total_timeout = kHealthProbeTimeout;
  if (url.find("/health") == std::string::npos) {
    // The web UI's root page: the status decides, the body is never read.
    long status = 0;
    http::StreamCallbacks cb;
    cb.on_start = [&](long s, const http::Headers&) {
      status = s;
      return false;
    };
    cb.on_data = [](std::string_view) { return false; };
    (void)http::stream(request, cb);
    return status >= 200 && status < 300;
  }
  auto response = http::send(request);
  if (!response || !response->success()) return false;
  const std::string& body = response->body;
  return body.find("\"ok\":true") != std::string::npos || body.find("\"ok\": true") != std::string::npos;
}

HealthUpdate probe_all_services(const config::AppConfig& config) {
  HealthUpdate h;
  h.analysis = probe_health_url(health_url(config, Service::analysis));
  h.control_plane = probe_health_url(health_url(config, Service::control_plane));
  h.web = probe_health_url(health_url(config, Service::web));
  h.all_healthy = h.analysis && h.control_plane && h.web;
  return h;
}

namespace {

void emit_quietly(const framework::AppHandle& app, const std::string& event, const OrderedJson& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
  }
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

HealthUpdate wait_for_services_healthy(const config::AppConfig& config, std::uint64_t timeout_secs,
                                       const framework::AppHandle& app, std::shared_ptr<HealthWaitGate> gate) {
  if (!gate) gate = std::make_shared<HealthWaitGate>();
  const auto start = Clock::now();
  bool reported[3] = {false, false, false};
  for (;;) {
    const HealthUpdate pass = probe_all_services(config);
    const std::uint64_t ms = elapsed_ms(start);
    bool again = false;
    const bool open = gate->report([&] {
      const bool healthy[3] = {pass.analysis, pass.control_plane, pass.web};
      for (Service s : kServices) {
        const int i = static_cast<int>(s);
        if (healthy[i] && !reported[i]) {
          std::fprintf(stderr, "[health] %s healthy after %llums\n", std::string(service_name(s)).c_str(),
                       static_cast<unsigned long long>(ms));
          reported[i] = true;
        }
      }
      emit_quietly(app, std::string(kHealthUpdateEvent), to_json(pass));

      std::string detail;
      if (pass.all_healthy) {
        detail = "All services are ready";
      } else {
        std::string names;
        for (Service s : kServices) {
          if (healthy[static_cast<int>(s)]) continue;
          if (!names.empty()) names += ", ";
          names += service_name(s);
        }
        detail = "Waiting for " + names + "...";
      }
      config::emit_startup_step(&app, "healthy", pass.all_healthy ? "done" : "active", "Warming up", detail);

      if (pass.all_healthy) {
        std::fprintf(stderr, "[health] all services healthy after %llums\n", static_cast<unsigned long long>(ms));
        config::record_health_wait_success(config, ms);
        return;
      }
      const auto whole_secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
      if (static_cast<std::uint64_t>(whole_secs) < timeout_secs) {
        again = true;
        return;
      }
      std::fprintf(stderr, "[health] timeout after %llums \u2014 analysis=%s control=%s web=%s\n",
                   static_cast<unsigned long long>(ms), flag(pass.analysis), flag(pass.control_plane),
                   flag(pass.web));
      config::record_health_wait_timeout(config, ms);
    });
    if (open && again && gate->pause(std::chrono::milliseconds(500))) continue;
    if (!open || again) {
      std::fprintf(stderr, "[health] wait ended after %llums: the services were stopped\n",
                   static_cast<unsigned long long>(elapsed_ms(start)));
    }
    return pass;
  }
}

void warm_up_services(const config::AppConfig& config, const framework::AppHandle& app,
                      std::shared_ptr<HealthWaitGate> gate) {
  if (!gate) gate = std::make_shared<HealthWaitGate>();
  const bool open = gate->report([&] {
    config::emit_startup_step(&app, "healthy", "active", "Warming up",
                              std::string("Waiting for local services to respond..."));
  });
  if (open) (void)wait_for_services_healthy(config, kStartHealthWaitSecs, app, std::move(gate));
}

void warm_up_restarted_services(const config::AppConfig& config, const framework::AppHandle& app,
                                std::shared_ptr<HealthWaitGate> gate) {
  (void)wait_for_services_healthy(config, kRestartHealthWaitSecs, app, std::move(gate));
}

}  // namespace marrowby::service_manager
