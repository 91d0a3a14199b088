/*
 * Starts the three local services as child processes: analysis on Python, control plane and web on
 * Node. start_all first picks the Node and Python programs and the web framework's entry script,
 * then builds one launch plan per service, each with its own arguments, working folder and
 * environment grown from the shell's. It spawns the plans in order, with each service's output
 * going to its log file, and stops any already spawned if a later step fails. Only when all three
 * run does it move them into the manager, renew the health gate, clear the stopping state, turn
 * monitoring on and write the pid files.
 */
#include <cstdio>

#include "config/data_folders.h"
#include "platform/platform.h"
#include "service_manager/detail.h"
#include "service_manager/service_manager.h"

namespace marrowby::service_manager {

using detail::path_exists;
using detail::path_text;

// Looks first in the web app's own node_modules, then in the workspace's. When neither exists it
// still returns the web app's path, so the web plan is built with it either way.
fs::path resolve_next_bin(platform::Env& env, const fs::path& workspace_dir) {
  fs::path in_web = workspace_dir / "apps/web/node_modules/next/dist/bin/next";
  if (path_exists(env, in_web)) return in_web;
  fs::path in_root = workspace_dir / "node_modules/next/dist/bin/next";
  if (path_exists(env, in_root)) return in_root;
  return in_web;
}

namespace {

// Everything one spawn needs. All three plans are built before the first spawn, so nothing starts
// until every program and environment is settled.
struct LaunchPlan {
  Service service;
  fs::path program;
  std::string program_text;  // as named in the failure text
  std::vector<std::string> arguments;
  fs::path working_dir;
  platform::Environment environment;
  std::string failure_prefix;  // "Failed to start analysis ({program})"
};

// The environment every service starts from: the shell's own (as the door
// gives it), with PATH and the consent flag replaced.
platform::Environment base_environment(const ServiceManager& m, const platform::Environment& shell_env) {
  // A copy, so each plan can change its own environment without touching the shell's or another
  // plan's.
  auto env = shell_env;
  platform::set_environment_variable(env, "PATH", m.path_env());
  platform::set_environment_variable(env, "REELHALL_ISSUE_REPORTING_OPT_IN",
                                     m.config().issue_reporting_opt_in ? "1" : "0");
  return env;
}

// Adds the variable only when the shell's own environment lacks it (an empty
// value counts as present).
void set_env_default(platform::Environment& env, const platform::Environment& shell_env, const std::string& name,
                     const std::string& value) {
  // The test is on the shell's environment, not on `env`, so a variable the user exported always
  // keeps its own value.
  if (!platform::find_environment_variable(shell_env, name)) platform::set_environment_variable(env, name, value);
}

}  // namespace

// Returns the first failure it meets. Up to that point nothing of this call is left running, and
// the manager's service slots change only once all three spawns have succeeded.
Status start_all(ServiceManager& m) {
  platform::Env& door = m.env();
  // A restart comes here without start_services' check of the folders.
  if (auto refused = config::refuse_linked_data_folder(door, m.logs_dir()); !refused) return refused;
  if (auto made = door.create_folders(m.logs_dir()); !made) return fail(made.error());

  const auto& cfg = m.config();
  const std::string home = path_text(cfg.reelhall_home);
  const std::string workspace = path_text(m.workspace_dir());
  const std::string fixtures = workspace + "/jams";
  const std::string analysis_port = std::to_string(cfg.analysis_port);
  const std::string control_port = std::to_string(cfg.control_plane_port);
  const std::string web_port = std::to_string(cfg.web_port);
  const std::string analysis_base = "http://" + cfg.analysis_host + ":" + analysis_port;
  const std::string control_base = "http://" + cfg.control_plane_host + ":" + control_port;

  const fs::path runtime_node = m.runtime_dir() / platform::kNodeProgramName;
  // The Node in the runtime folder is preferred. Otherwise the bare program name, with no folder,
  // is used for both Node services.
  const fs::path node = path_exists(door, runtime_node) ? runtime_node : fs::path(platform::kNodeProgramName);

  // The runtime's virtual environment comes before the workspace's .venv. The first one that
  // exists wins.
  const fs::path python_candidates[] = {m.runtime_dir() / "venv" / platform::kVenvPythonRelative,
                                        m.workspace_dir() / ".venv" / platform::kVenvPythonRelative};
  fs::path python;
  for (const auto& c : python_candidates) {
    if (path_exists(door, c)) {
      python = c;
      break;
    }
  }
  // With neither candidate present, the call fails before any plan is built or any process
  // spawned, and the text names both paths it searched.
  if (python.empty()) {
    return fail(
        "No Python binary found. The runtime payload may be damaged \u2014 try reinstalling the application. "
        "Searched: " +
        path_text(python_candidates[0]) + ", " + path_text(python_candidates[1]));
  }
  const fs::path next_bin = resolve_next_bin(door, m.workspace_dir());
  const fs::path model_cache = m.runtime_dir() / "model-cache";
  // Read once and shared, so all three plans start from the same shell environment.
  const auto shell_env = door.variables();

  std::vector<LaunchPlan> plans;
  {
    // The failure prefix is left empty here and filled in just below, because it needs
    // program_text.
    LaunchPlan p{Service::analysis,
                 python,
                 path_text(python),
                 {"-m", "reel_hall_analysis.api.local_server"},
                 m.workspace_dir(),
                 base_environment(m, shell_env),
                 ""};
    p.failure_prefix = "Failed to start analysis (" + p.program_text + ")";
    auto& env = p.environment;
    platform::set_environment_variable(env, "PYTHONPATH", "apps/analysis-service/src");
    platform::set_environment_variable(env, "REELHALL_HOME", home);
    platform::set_environment_variable(env, "REELHALL_SOURCE_ROOT", workspace);
    platform::set_environment_variable(env, "REELHALL_FIXTURES_ROOT", fixtures);
    platform::set_environment_variable(env, "REELHALL_ANALYSIS_HOST", cfg.analysis_host);
    platform::set_environment_variable(env, "REELHALL_ANALYSIS_PORT", analysis_port);
    // These are defaults only: a value the shell already has, even an empty one, is kept.
    set_env_default(env, shell_env, "REELHALL_ENABLE_TAGGING_ML", "1");
    set_env_default(env, shell_env, "HF_HOME", path_text(model_cache / "hf"));
    set_env_default(env, shell_env, "XDG_CACHE_HOME", path_text(model_cache / "xdg"));
    set_env_default(env, shell_env, "TORCH_HOME", path_text(model_cache / "torch"));
    set_env_default(env, shell_env, "HF_HUB_DISABLE_TELEMETRY", "1");
    // PYTHONHOME is offered only when the runtime holds both its venv and python-home folders.
    if (path_exists(door, m.runtime_dir() / "venv") && path_exists(door, m.runtime_dir() / "python-home")) {
      set_env_default(env, shell_env, "PYTHONHOME", path_text(m.runtime_dir() / "python-home"));
    }
    plans.push_back(std::move(p));
  }
  {
    LaunchPlan p{Service::control_plane,
                 node,
                 path_text(node),
                 {"--experimental-strip-types", "apps/control-plane/src/cli/local_server.js"},
                 m.workspace_dir(),
                 base_environment(m, shell_env),
                 ""};
    p.failure_prefix = "Failed to start control plane (" + p.program_text + ")";
    auto& env = p.environment;
    platform::set_environment_variable(env, "REELHALL_HOME", home);
    platform::set_environment_variable(env, "REELHALL_SOURCE_ROOT", workspace);
    platform::set_environment_variable(env, "REELHALL_FIXTURES_ROOT", fixtures);
    platform::set_environment_variable(env, "REELHALL_CONTROL_PLANE_HOST", cfg.control_plane_host);
    platform::set_environment_variable(env, "REELHALL_CONTROL_PLANE_PORT", control_port);
    platform::set_environment_variable(env, "REELHALL_ANALYSIS_API_BASE_URL", analysis_base);
    plans.push_back(std::move(p));
  }
  {
    // Node runs the framework's entry script with start, port and host. Its prefix names "next",
    // not the Node path.
    LaunchPlan p{Service::web,
                 node,
                 path_text(node),
                 {path_text(next_bin), "start", "-p", web_port, "-H", cfg.web_host},
                 m.workspace_dir() / "apps/web",
                 base_environment(m, shell_env),
                 "Failed to start web (next)"};
    auto& env = p.environment;
    platform::set_environment_variable(env, "REELHALL_HOME", home);
    platform::set_environment_variable(env, "REELHALL_SOURCE_ROOT", workspace);
    platform::set_environment_variable(env, "REELHALL_WEB_HOST", cfg.web_host);
    platform::set_environment_variable(env, "REELHALL_WEB_PORT", web_port);
    platform::set_environment_variable(env, "REELHALL_ANALYSIS_API_BASE_URL", analysis_base);
    platform::set_environment_variable(env, "REELHALL_CONTROL_PLANE_API_BASE_URL", control_base);
    plans.push_back(std::move(p));
  }

  // Slots are indexed by each Service's underlying value and stay empty until their spawn
  // succeeds.
  std::array<ServiceProcess, 3> spawned;
  // A failure must not leave the services of this call running untracked:
  // they would keep their ports and no stop would ever reach them.
  auto abandon = [&](std::string error) -> Status {
    // stop_child is called on all three slots, empty ones included, and its results are ignored.
    // The caller gets only the original error.
    for (Service s : kServices) (void)stop_child(door, spawned[static_cast<std::size_t>(s)], service_name(s));
    return fail(std::move(error));
  };

  for (auto& plan : plans) {
    const fs::path log = m.logs_dir() / log_file_name(plan.service);
    // Only whether the log can be had: the spawn empties it, and a log that
    // is another file's name as well it replaces instead of emptying.
    if (auto opened = door.open_for_writing(log, platform::WriteMode::kAppend); !opened) {
      return abandon(opened.error());
    }
    if (plan.service == Service::analysis) {
      // The cache folders that HF_HOME, XDG_CACHE_HOME and TORCH_HOME default to are made just
      // before the analysis spawn. A failure to make them is ignored.
      for (const char* sub : {"hf", "xdg", "torch"}) (void)door.create_folders(model_cache / sub);
    }
    platform::SpawnRequest request;
    request.program = plan.program;
    request.arguments = plan.arguments;
    request.working_dir = plan.working_dir;
    // Moved rather than copied, since the plan is not used after its spawn.
    request.environment = std::move(plan.environment);
    request.output_file = log;
    auto child = door.spawn(request);
    // For example, "Failed to start analysis (/opt/rt/venv/bin/python): " followed by the door's
    // error text.
    if (!child) return abandon(plan.failure_prefix + ": " + child.error());
    auto& slot = spawned[static_cast<std::size_t>(plan.service)];
    slot.process.emplace(std::move(*child));
    // The start time comes from the door's monotonic clock, so it is not affected by changes to
    // the wall clock.
    slot.started_at = door.monotonic_now();
  }

  // Each service's slot is overwritten with the new process and start time.
  for (Service s : kServices) {
    auto& target = m.service(s);
    target.process = std::move(spawned[static_cast<std::size_t>(s)].process);
    target.started_at = spawned[static_cast<std::size_t>(s)].started_at;
  }
  // Waits still running for the services these replace end here.
  m.renew_health_gate();
  // A relaunch ends the stopping state, so that exits of the new processes
  // are reported again.
  m.stopping().exchange(false);
  // Monitoring is switched on only after the new processes are in place.
  m.monitoring().exchange(true);
  (void)m.take_unreported_exits();
  // A pid file under the home's run folder is written for each service with a process. Nothing is
  // written if the run folder is refused.
  write_pid_files(m);
  return ok();
}

}  // namespace marrowby::service_manager
