/*
 * Builds the probe URLs, probes the services and runs the wait loop that follows a launch. Each
 * pass probes all three services in order, then hands its whole report to the gate. That report
 * emits events, logs first healthy passes and decides whether to finish, go again or time out.
 * Between passes the loop sleeps on a token that is woken when the gate closes or the application
 * stops.
 */
#include "service_manager/health.h"

#include <algorithm>
#include <cstdio>

#include "http/http_client.h"

namespace marrowby::service_manager {

std::string health_url(const config::AppConfig& config, Service s) {
  std::string url = "http://" + service_host(config, s) + ":" + std::to_string(service_port(config, s));
  return url + (s == Service::web ? "/" : "/health");
}

bool probe_health_url(const std::string& url) {
  http::Request request = http::Request::get(url);
  request.connect_timeout = kHealthProbeTimeout;
  request.total_timeout = kHealthProbeTimeout;
  // The kind of check is chosen from the URL text: any URL that contains "/health" is judged by
  // its body.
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
  // A plain text match: only these two spellings count, so for example `"ok" : true` fails.
  return body.find("\"ok\":true") != std::string::npos || body.find("\"ok\": true") != std::string::npos;
}

shell_events::HealthUpdate probe_all_services(const config::AppConfig& config) {
  shell_events::HealthUpdate h;
  h.analysis = probe_health_url(health_url(config, Service::analysis));
  h.control_plane = probe_health_url(health_url(config, Service::control_plane));
  h.web = probe_health_url(health_url(config, Service::web));
  h.all_healthy = h.analysis && h.control_plane && h.web;
  return h;
}

namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

unsigned long long whole_ms(std::chrono::steady_clock::duration d) {
  // A negative span is clamped to 0 before the unsigned cast, so it cannot wrap to a huge number.
  return static_cast<unsigned long long>(
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

}  // namespace

shell_events::HealthUpdate wait_for_services_healthy(const config::ConfigStore& store, const config::AppConfig& config,
                                                     std::uint64_t timeout_secs,
                                                     const shell_events::ShellEvents& events,
                                                     std::shared_ptr<HealthWaitGate> gate,
                                                     const std::stop_token& stop) {
  // A fresh gate is never closed by anyone else, so only the time-out or `stop` can end the wait.
  if (!gate) gate = std::make_shared<HealthWaitGate>();
  platform::Env& env = store.env();
  // The pause between passes ends early when the services are stopped (the
  // gate closes) or the application ends.
  std::stop_source wake;
  std::stop_callback on_close(gate->closed_token(), [&wake] { wake.request_stop(); });
  // Both callbacks run at once if the gate is already closed or the stop already requested, so the
  // first sleep then returns immediately.
  std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
  const auto start = env.monotonic_now();
  // Indexed by the service's int value, like `healthy` below.
  bool reported[3] = {false, false, false};
  for (;;) {
    const shell_events::HealthUpdate pass = probe_all_services(config);
    // Measured after the probes, so it includes the time the pass itself took.
    const auto ms = whole_ms(env.monotonic_now() - start);
    bool again = false;
    // A false answer means the gate was closed; then this pass is not reported at all.
    const bool open = gate->report([&] {
      const bool healthy[3] = {pass.analysis, pass.control_plane, pass.web};
      for (Service s : kServices) {
        const int i = static_cast<int>(s);
        if (healthy[i] && !reported[i]) {
          std::fprintf(stderr, "[health] %s healthy after %llums\n", std::string(service_name(s)).c_str(), ms);
          reported[i] = true;
        }
      }
      events.health_update(pass);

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
      events.startup_step("healthy", pass.all_healthy ? "done" : "active", "Warming up", detail);

      if (pass.all_healthy) {
        std::fprintf(stderr, "[health] all services healthy after %llums\n", ms);
        store.record_health_wait_success(ms);
        return;
      }
      // Whole seconds are compared: with a timeout of 90, a pass ending at 89.9 s goes again and
      // one ending at 90.2 s times out. A negative span also goes again.
      const auto whole_secs = std::chrono::duration_cast<std::chrono::seconds>(env.monotonic_now() - start).count();
      if (whole_secs < 0 || static_cast<std::uint64_t>(whole_secs) < timeout_secs) {
        again = true;
        return;
      }
      std::fprintf(stderr, "[health] timeout after %llums \u2014 analysis=%s control=%s web=%s\n", ms,
                   flag(pass.analysis), flag(pass.control_plane), flag(pass.web));
      store.record_health_wait_timeout(ms);
    });
    // The loop continues only when the gate was open, the wait is not finished and the full pause
    // elapsed; a woken sleep answers false.
    if (open && again && env.sleep_for(kHealthPassPause, wake.get_token())) continue;
    // Logs the cut-short case only: a closed gate, or a pause cut short while more passes were
    // due. Success and time-out have already logged.
    if (!open || again) {
      std::fprintf(stderr, "[health] wait ended after %llums: the services were stopped\n",
                   whole_ms(env.monotonic_now() - start));
    }
    // The last pass is answered even when the wait was cut short.
    return pass;
  }
}

void warm_up_services(const config::ConfigStore& store, const config::AppConfig& config,
                      const shell_events::ShellEvents& events, std::shared_ptr<HealthWaitGate> gate,
                      const std::stop_token& stop) {
  if (!gate) gate = std::make_shared<HealthWaitGate>();
  // The opening step also goes through the gate; if the gate is already closed, no wait starts.
  const bool open = gate->report([&] {
    events.startup_step("healthy", "active", "Warming up", std::string("Waiting for local services to respond..."));
  });
  if (open) (void)wait_for_services_healthy(store, config, kStartHealthWaitSecs, events, std::move(gate), stop);
}

void warm_up_restarted_services(const config::ConfigStore& store, const config::AppConfig& config,
                                const shell_events::ShellEvents& events, std::shared_ptr<HealthWaitGate> gate,
                                const std::stop_token& stop) {
  (void)wait_for_services_healthy(store, config, kRestartHealthWaitSecs, events, std::move(gate), stop);
}

}  // namespace marrowby::service_manager
