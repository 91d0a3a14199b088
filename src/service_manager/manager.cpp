/*
 * Gives each of the three services its name, pid file, log file, port and host, and runs the
 * ServiceManager's lifetime. At construction the manager fixes the logs folder and a search path
 * that puts the bundled runtime ahead of the shell's PATH. Moving, assigning, destroying or
 * relaunching a manager closes the health gate it held, so waits tied to its services stop
 * reporting. Only a new gate from renew_health_gate accepts reports again. The slot tears down its
 * crash monitors first.
 */
#include "service_manager/service_manager.h"

#include "platform/platform.h"
#include "service_manager/crash_monitor.h"
#include "service_manager/detail.h"
#include "support/text.h"

namespace marrowby::service_manager {

std::string_view service_name(Service s) {
  switch (s) {
    case Service::analysis: return "analysis";
    case Service::control_plane: return "control-plane";
    case Service::web: return "web";
  }
  // Reached only for a value outside the three enumerators, and so are the fallbacks of the
  // switches that follow.
  return "";
}

std::string_view pid_file_name(Service s) {
  switch (s) {
    case Service::analysis: return "analysis.pid";
    case Service::control_plane: return "control-plane.pid";
    case Service::web: return "web.pid";
  }
  return "";
}

std::string_view log_file_name(Service s) {
  switch (s) {
    case Service::analysis: return "analysis-api.log";
    case Service::control_plane: return "control-plane.log";
    case Service::web: return "web-ui.log";
  }
  return "";
}

std::uint16_t service_port(const config::AppConfig& config, Service s) {
  switch (s) {
    case Service::analysis: return config.analysis_port;
    case Service::control_plane: return config.control_plane_port;
    case Service::web: return config.web_port;
  }
  return 0;
}

const std::string& service_host(const config::AppConfig& config, Service s) {
  switch (s) {
    case Service::analysis: return config.analysis_host;
    case Service::control_plane: return config.control_plane_host;
    case Service::web: return config.web_host;
  }
  // A reference must be returned, so the fallback is the web host rather than a temporary.
  return config.web_host;
}

namespace {

using detail::path_exists;
using detail::path_text;

fs::path venv_programs_folder() { return fs::path(platform::kVenvPythonRelative).parent_path(); }

// Entries in order: the runtime folder when Node is there, then each existing programs folder of
// the runtime venv, python-home and workspace .venv, then the shell's PATH if it is valid UTF-8.
// For example, entries A and B give A, the separator, then B. With no entries the result is empty.
std::string compose_search_path(platform::Env& env, const fs::path& workspace_dir, const fs::path& runtime_dir) {
  std::vector<std::string> entries;
  if (path_exists(env, runtime_dir / platform::kNodeProgramName)) entries.push_back(path_text(runtime_dir));
  for (const fs::path& candidate :
       {runtime_dir / "venv" / venv_programs_folder(), runtime_dir / "python-home" / venv_programs_folder(),
        workspace_dir / ".venv" / venv_programs_folder()}) {
    if (path_exists(env, candidate)) entries.push_back(path_text(candidate));
  }
  auto shell_path = env.var("PATH");
  if (shell_path && is_valid_utf8(*shell_path)) entries.push_back(*shell_path);
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) joined.push_back(platform::kSearchPathSeparator);
    joined += entries[i];
  }
  return joined;
}

}  // namespace

ServiceManager::ServiceManager(platform::Env& env, config::AppConfig config, fs::path workspace_dir,
                               fs::path runtime_dir)
    : env_(&env),
      config_(std::move(config)),
      workspace_dir_(std::move(workspace_dir)),
      runtime_dir_(std::move(runtime_dir)) {
  // Both values are fixed here. Later changes to the shell's PATH do not reach path_env_.
  logs_dir_ = config_.reelhall_home / "logs";
  path_env_ = compose_search_path(env, workspace_dir_, runtime_dir_);
}

// Atomics cannot be moved, so their current values are loaded. The gate pointer moves, leaving
// `other` with none to close.
ServiceManager::ServiceManager(ServiceManager&& other) noexcept
    : env_(other.env_),
      config_(std::move(other.config_)),
      services_(std::move(other.services_)),
      workspace_dir_(std::move(other.workspace_dir_)),
      runtime_dir_(std::move(other.runtime_dir_)),
      logs_dir_(std::move(other.logs_dir_)),
      path_env_(std::move(other.path_env_)),
      monitoring_(other.monitoring_.load()),
      stopping_(other.stopping_.load()),
      health_gate_(std::move(other.health_gate_)),
      data_root_lock_(std::move(other.data_root_lock_)),
      unreported_exits_(std::move(other.unreported_exits_)) {}

ServiceManager& ServiceManager::operator=(ServiceManager&& other) noexcept {
  if (this != &other) {
    // The gate of the services this manager held is closed before it is replaced, so their waits
    // stop reporting.
    if (health_gate_) health_gate_->close();
    env_ = other.env_;
    config_ = std::move(other.config_);
    services_ = std::move(other.services_);
    workspace_dir_ = std::move(other.workspace_dir_);
    runtime_dir_ = std::move(other.runtime_dir_);
    logs_dir_ = std::move(other.logs_dir_);
    path_env_ = std::move(other.path_env_);
    monitoring_.store(other.monitoring_.load());
    stopping_.store(other.stopping_.load());
    health_gate_ = std::move(other.health_gate_);
    data_root_lock_ = std::move(other.data_root_lock_);
    unreported_exits_ = std::move(other.unreported_exits_);
  }
  return *this;
}

ServiceManager::~ServiceManager() {
  // A moved-from manager holds no gate.
  if (health_gate_) health_gate_->close();
}

void ServiceManager::renew_health_gate() {
  // Waits still holding the old gate see it closed and wake through its stop token. Later reports
  // go through the new gate.
  if (health_gate_) health_gate_->close();
  health_gate_ = std::make_shared<HealthWaitGate>();
}

bool ServiceManager::has_processes() const {
  for (const auto& s : services_) {
    // A process slot that holds an empty process counts as none.
    if (s.process && !s.process->empty()) return true;
  }
  return false;
}

ServiceManagerSlot::ServiceManagerSlot() : crash_monitors_(std::make_unique<CrashMonitors>()) {}

// The monitors first: their threads look into the slot until they are joined.
ServiceManagerSlot::~ServiceManagerSlot() { crash_monitors_.reset(); }

}  // namespace marrowby::service_manager
