/*
 * Stops the shell's services in a fixed order. run_stop_protocol closes the health gate, sets the
 * manager's stopping and monitoring flags, and lets the analysis API finish deferred work through
 * wait_for_analysis. It then stops each service's child with stop_child and removes every pid
 * file. stop_all runs the protocol without sending progress. shutdown_gracefully reports progress
 * to the application and then asks its crash monitors to stop. Failures to stop are gathered into
 * one error instead of ending the loop, so every service gets its stop attempt.
 */
#include <cmath>

#include "http/http_client.h"
#include "service_manager/crash_monitor.h"
#include "service_manager/service_manager.h"
#include "support/json.h"

namespace marrowby::service_manager {

namespace {

// The body read as JSON; nothing when it is not JSON.
std::optional<Json> body_json(const http::Response& r) {
  auto parsed = parse_strict_json(r.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Only a JSON boolean true counts. A missing key, a non-object, the string "true" and the number 1
// all read as false.
bool key_is_true(const Json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The count shown in progress lines. A missing or non-integer value reads as 0 and does not fail
// the wait.
std::uint64_t active_jobs(const Json& j) {
  if (!j.is_object()) return 0;
  auto it = j.find("active_jobs");
  if (it == j.end()) return 0;
  auto n = json_uint(*it);
  return n ? *n : 0;
}

// Both timeouts are set to request_timeout, so each call to the analysis API is bounded by it.
http::Request analysis_request(std::string method, std::string url, const StopTimings& t) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = t.request_timeout;
  r.total_timeout = t.request_timeout;
  return r;
}

// Asks the analysis API to shut down and, when it defers, waits while it
// reports itself busy. Every failure only shortens the wait.
void wait_for_analysis(const ServiceManager& m, const shell_events::ShellEvents& events, const StopTimings& t) {
  auto progress = [&](const std::string& text) { events.shutdown_progress(text); };
  platform::Env& env = m.env();
  const auto& cfg = m.config();
  const std::string base = "http://" + cfg.analysis_host + ":" + std::to_string(cfg.analysis_port);

  auto answer = http::send(analysis_request("POST", base + "/shutdown", t));
  // No answer, a non-JSON body or no deferred: true means there is nothing to wait for, so the
  // services are stopped at once.
  if (!answer) return;
  auto body = body_json(*answer);
  if (!body || !key_is_true(*body, "deferred")) return;

  progress("Waiting for analysis to finish\u2026");
  const auto deferred_at = env.monotonic_now();
  for (;;) {
    auto waited = env.monotonic_now() - deferred_at;
    // This is checked before each sleep. The cast truncates, so with a max_wait of 30 seconds a
    // wait of 30.9 s still goes on; the loop ends only once the whole seconds exceed max_wait.
    if (std::chrono::duration_cast<std::chrono::seconds>(waited) > t.max_wait) {
      progress("Max wait exceeded, forcing shutdown\u2026");
      return;
    }
    env.sleep_for(t.poll_pause);
    auto status = http::send(analysis_request("GET", base + "/status", t));
    // A failed status request ends the wait. An unreadable body only retries, and that is still
    // bounded by max_wait.
    if (!status) return;
    auto state = body_json(*status);
    if (!state) continue;
    if (!key_is_true(*state, "busy")) {
      progress("Analysis finished, shutting down services\u2026");
      return;
    }
    const double secs = std::chrono::duration<double>(env.monotonic_now() - deferred_at).count();
    // For example, 2 active jobs after 12.6 s reads as "Waiting for 2 analysis job(s) to finish…
    // (13s)", because llround rounds the seconds.
    progress("Waiting for " + std::to_string(active_jobs(*state)) + " analysis job(s) to finish\u2026 (" +
             std::to_string(std::llround(secs)) + "s)");
  }
}

}  // namespace

Status stop_child(platform::Env& env, ServiceProcess& slot, std::string_view name, const StopTimings& t) {
  // Cleared before anything else, so the slot no longer reads as started whether or not the stop
  // succeeds.
  slot.started_at.reset();
  if (!slot.process) return ok();
  // The process is moved out and the slot emptied first, so a failed stop still leaves the slot
  // without a process.
  platform::ChildProcess child = std::move(*slot.process);
  slot.process.reset();
  if (child.empty()) return ok();
  const std::uint32_t pid = child.id();

  auto exited = [&] {
    auto check = child.try_wait();
    return check && check->exited;
  };
  auto killed = child.terminate();
  bool gone = false;
  // Polls up to exit_checks times and sleeps exit_check_pause after each miss. For example, 10
  // checks with 100 ms pauses give the child about a second after the first terminate.
  for (int i = 0; i < t.exit_checks && !gone; ++i) {
    gone = exited();
    if (!gone) env.sleep_for(t.exit_check_pause);
  }
  // One last check, then a second terminate and a final check. killed holds the result of the
  // latest terminate, which the error text uses.
  if (!gone && !(gone = exited())) killed = child.terminate();
  if (!gone) gone = exited();
  child.release();
  if (gone) return ok();
  // If terminate succeeded, the child simply never exited; otherwise terminate's own error
  // explains the failure.
  return fail(failed_to("stop " + std::string(name) + " (pid " + std::to_string(pid) + ")",
                        killed ? std::string("the process did not exit after it was killed") : killed.error()));
}

Status run_stop_protocol(ServiceManager& m, const shell_events::ShellEvents& events, const StopTimings& t) {
  // First, so that no health wait reports on services being stopped.
  if (m.health_gate()) m.health_gate()->close();
  // Stopping is set and monitoring cleared before any child is stopped, and the exits recorded so
  // far are taken and discarded.
  m.stopping().exchange(true);
  m.monitoring().exchange(false);
  (void)m.take_unreported_exits();
  // Runs before any child is stopped, so the analysis service is still up to answer its shutdown
  // and status calls.
  wait_for_analysis(m, events, t);

  std::string errors;
  // Each failure is appended with "; " between entries and the loop goes on, so one service that
  // will not stop does not keep the others running.
  for (Service s : kServices) {
    if (auto stopped = stop_child(m.env(), m.service(s), service_name(s), t); !stopped) {
      if (!errors.empty()) errors += "; ";
      errors += stopped.error();
    }
  }
  for (Service s : kServices) m.service(s).started_at.reset();
  // Pid files are removed for every service, including those that failed to stop.
  for (Service s : kServices) remove_pid_file(m.env(), m.config().reelhall_home, pid_file_name(s));
  if (!errors.empty()) return fail(errors);
  return ok();
}

// A default ShellEvents has no application, so no progress is sent. The timings come from the
// default argument in the declaration.
Status stop_all(ServiceManager& manager) { return run_stop_protocol(manager, shell_events::ShellEvents()); }

void shutdown_gracefully(ServiceManager& manager, const framework::AppHandle& app) {
  (void)run_stop_protocol(manager, shell_events::ShellEvents(app));
  // Nothing is left to watch. Some callers run this on a manager of their
  // own, outside any slot of the application.
  if (auto slot = app.states()->find<ServiceManagerSlot>()) slot->crash_monitors().request_stop();
}

}  // namespace marrowby::service_manager
