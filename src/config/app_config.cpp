#include "config/app_config.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "config/damaged_file.h"
#include "platform/known_folders.h"
#include "support/io.h"
#include "support/semver.h"
#include "support/text.h"
#include "support/time.h"

namespace marrowby::config {
namespace {

namespace fs = std::filesystem;

// Serialises every load, save and load-change-save of desktop-config.json in
// this process. Recursive so that a change callback of modify_app_config that
// itself loads or saves cannot deadlock.
std::recursive_mutex& config_file_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// Every failure of a save, whatever its cause, reads the same way to the
// commands that answer it.
std::unexpected<std::string> save_failed(std::string_view error) {
  return fail(failed_to("save desktop configuration", error));
}

// The lock files this process holds, outermost first, one per data root.
// Touched only by the thread that owns config_file_mutex(), so a nested
// ConfigLock of that thread finds its own lock here instead of waiting for
// itself (flock on a second descriptor of the same file would).
struct HeldLock {
  fs::path data_root;
  FileLock lock;
};
std::vector<HeldLock>& held_locks() {
  static std::vector<HeldLock> held;
  return held;
}

// The process-wide mutex plus, at the outermost level of a thread, the lock
// file in the data root that serialises the processes sharing it (a second
// shell, marrowby-ctl). A lock file that cannot be taken does not stop a
// read; error() then holds the text that refuses the save.
class ConfigLock {
 public:
  explicit ConfigLock(const fs::path& data_root) : guard_(config_file_mutex()) {
    for (const auto& held : held_locks()) {
      if (held.data_root == data_root) return;
    }
    if (auto st = create_dirs(data_root); !st) {
      error_ = st.error();
      return;
    }
    fs::path lock_file = data_root / kAppConfigLockFileName;
    auto lock = FileLock::acquire(lock_file);
    if (!lock) {
      error_ = to_utf8_lossy(lock_file.string()) + ": " + lock.error();
      return;
    }
    held_locks().push_back(HeldLock{data_root, std::move(*lock)});
    owns_ = true;
  }
  ~ConfigLock() {
    if (owns_) held_locks().pop_back();
  }
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

  const std::optional<std::string>& error() const { return error_; }

 private:
  std::lock_guard<std::recursive_mutex> guard_;
  bool owns_ = false;
  std::optional<std::string> error_;
};

std::optional<std::uint16_t> read_port(const Json& v) {
  auto n = json_uint(v, UINT16_MAX);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::string> read_string(const Json& v) {
  auto s = json_string(v);
  if (!s) return std::nullopt;
  return *s;
}

std::optional<bool> read_bool(const Json& v) {
  auto b = json_bool(v);
  if (!b) return std::nullopt;
  return *b;
}

// A JSON string or null.
bool read_marker(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  auto s = read_string(v);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

std::optional<StartupRecoveryState> read_recovery(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  StartupRecoveryState state;
  struct Field {
    const char* key;
    std::optional<std::string> StartupRecoveryState::*member;
  };
  static constexpr Field fields[] = {
      {"pending_shell_update_version", &StartupRecoveryState::pending_shell_update_version},
      {"last_auto_attempted_shell_update_version", &StartupRecoveryState::last_auto_attempted_shell_update_version},
      {"last_auto_attempted_payload_version", &StartupRecoveryState::last_auto_attempted_payload_version},
  };
  for (const auto& f : fields) {
    auto it = v.find(f.key);
    if (it == v.end()) continue;
    if (!read_marker(*it, state.*(f.member))) return std::nullopt;
  }
  return state;
}

// Before the first save over a file that does not parse, its bytes are kept
// beside it: the load read it as the defaults, and the save would otherwise
// replace the user's settings for good.
Status keep_if_damaged(const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes) return ok();  // missing or unreadable: nothing to judge
  if (is_valid_utf8(*bytes) && parse_app_config(*bytes)) return ok();
  auto kept = keep_damaged_copy(file, *bytes);
  if (!kept) return fail("could not keep a copy of the unreadable " + to_utf8_lossy(file.string()) + ": " + kept.error());
  return ok();
}

// The caller holds the ConfigLock of config.reelhall_home.
Status save_unlocked(const AppConfig& config) {
  auto json = app_config_to_json(config);
  if (!json) return save_failed(json.error());
  if (auto st = create_dirs(config.reelhall_home); !st) return save_failed(st.error());
  fs::path file = app_config_path(config.reelhall_home);
  if (auto st = keep_if_damaged(file); !st) return save_failed(st.error());
  if (auto st = write_file_atomic(file, dump_pretty(*json)); !st) return save_failed(st.error());
  return ok();
}

// The stored record, nothing when the file's metadata cannot be read (it
// does not exist), or the read error.
Result<std::optional<AppConfig>> read_stored(const fs::path& data_root) {
  fs::path file = app_config_path(data_root);
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (ec || status.type() == fs::file_type::not_found) return std::optional<AppConfig>();
  auto text = read_utf8_file(file);
  if (!text) return fail(text.error());
  AppConfig config;
  if (auto parsed = parse_app_config(*text)) {
    config = std::move(*parsed);
  } else {
    config = default_app_config();
  }
  config.reelhall_home = data_root;
  if (!config.first_run_unix_seconds) config.first_run_unix_seconds = unix_now_seconds();
  return std::optional<AppConfig>(std::move(config));
}

// The caller holds `lock`, the ConfigLock of data_root. A missing file is
// created with the defaults.
Result<AppConfig> load_locked(const fs::path& data_root, const ConfigLock& lock) {
  auto stored = read_stored(data_root);
  if (!stored) return fail(stored.error());
  if (*stored) return std::move(**stored);
  AppConfig config = default_app_config();
  config.reelhall_home = data_root;
  if (lock.error()) return save_failed(*lock.error());
  if (auto st = save_unlocked(config); !st) return fail(st.error());
  return config;
}

}  // namespace

fs::path resolve_data_root() {
  if (auto dir = platform::roaming_app_data_dir()) return *dir / kDataRootName;
  if (auto dir = platform::user_profile_dir()) return *dir / kDataRootName;
  return fs::path(kFallbackDataRoot);
}

std::uint64_t unix_now_seconds() { return system_unix_seconds(); }

AppConfig default_app_config() {
  AppConfig config;
  config.reelhall_home = resolve_data_root();
  config.first_run_unix_seconds = unix_now_seconds();
  return config;
}

fs::path app_config_path(const fs::path& data_root) { return data_root / kAppConfigFileName; }

Result<AppConfig> load_app_config(fs::path data_root) {
  {
    // A file that is there is read without the lock file: every writer
    // replaces it whole by a rename.
    std::lock_guard lock(config_file_mutex());
    auto stored = read_stored(data_root);
    if (!stored) return fail(stored.error());
    if (*stored) return std::move(**stored);
  }
  // Creating it is a save: another process may be creating or changing it
  // at the same moment, so look again under the lock file.
  ConfigLock lock(data_root);
  return load_locked(data_root, lock);
}

Status save_app_config(const AppConfig& config) {
  // A record that cannot be written creates nothing, not even the lock file.
  if (auto json = app_config_to_json(config); !json) return save_failed(json.error());
  ConfigLock lock(config.reelhall_home);
  if (lock.error()) return save_failed(*lock.error());
  return save_unlocked(config);
}

Result<AppConfig> modify_app_config(const fs::path& data_root, const std::function<bool(AppConfig&)>& change) {
  ConfigLock lock(data_root);
  auto loaded = load_locked(data_root, lock);
  if (!loaded) return loaded;
  AppConfig config = *loaded;
  if (!change(config)) return config;
  if (lock.error()) return save_failed(*lock.error());
  if (auto st = save_unlocked(config); !st) return fail(st.error());
  return config;
}

AppConfig clone_app_config(const AppConfig& config) { return config; }

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = std::min(host.find('.', start), host.size());
    std::string_view part = host.substr(start, end - start);
    // Plain decimal only: a leading zero reads as octal to some resolvers.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || ++parts > 4) return false;
    if (end == host.size()) break;
    start = end + 1;
  }
  return parts == 4;
}

bool set_version_marker(std::optional<std::string>& marker, std::string_view version) {
  std::string trimmed = trim_unicode(version);
  if (trimmed.empty()) return false;
  if (marker && *marker == trimmed) return false;
  marker = std::move(trimmed);
  return true;
}

bool version_at_most(std::string_view version, std::string_view limit) {
  auto v = parse_semver(version);
  if (!v) return version == limit;
  auto l = parse_semver(limit);
  if (!l) return semver_text(*v) == limit;
  return compare_semver(*v, *l) <= 0;
}

OrderedJson startup_recovery_state_to_json(const StartupRecoveryState& state) {
  OrderedJson out = OrderedJson::object();
  auto put = [&out](const char* key, const std::optional<std::string>& v) {
    out[key] = v ? OrderedJson(*v) : OrderedJson(nullptr);
  };
  put("pending_shell_update_version", state.pending_shell_update_version);
  put("last_auto_attempted_shell_update_version", state.last_auto_attempted_shell_update_version);
  put("last_auto_attempted_payload_version", state.last_auto_attempted_payload_version);
  return out;
}

Result<OrderedJson> app_config_to_json(const AppConfig& config) {
  const std::string& home = config.reelhall_home.native();
  if (!is_valid_utf8(home)) {
    return fail("invalid data: the data folder path is not valid UTF-8: " + to_utf8_lossy(home));
  }
  OrderedJson out = OrderedJson::object();
  out["reelhall_home"] = home;
  out["analysis_port"] = config.analysis_port;
  out["control_plane_port"] = config.control_plane_port;
  out["web_port"] = config.web_port;
  out["analysis_host"] = config.analysis_host;
  out["control_plane_host"] = config.control_plane_host;
  out["web_host"] = config.web_host;
  out["first_run_complete"] = config.first_run_complete;
  out["issue_reporting_opt_in"] = config.issue_reporting_opt_in;
  out["issue_reporting_prompt_shown"] = config.issue_reporting_prompt_shown;
  out["first_run_unix_seconds"] =
      config.first_run_unix_seconds ? OrderedJson(*config.first_run_unix_seconds) : OrderedJson(nullptr);
  out["startup_recovery"] = startup_recovery_state_to_json(config.startup_recovery);
  return out;
}

std::optional<AppConfig> parse_app_config(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& obj = *parsed;
  auto field = [&obj](const char* key) -> const Json* {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  };

  AppConfig config;
  const Json* v = nullptr;

  if (!(v = field("reelhall_home"))) return std::nullopt;
  auto home = read_string(*v);
  if (!home) return std::nullopt;
  config.reelhall_home = fs::path(*home);

  struct PortField {
    const char* key;
    std::uint16_t AppConfig::*member;
  };
  for (const auto& f : {PortField{"analysis_port", &AppConfig::analysis_port},
                        PortField{"control_plane_port", &AppConfig::control_plane_port},
                        PortField{"web_port", &AppConfig::web_port}}) {
    if (!(v = field(f.key))) return std::nullopt;
    auto port = read_port(*v);
    if (!port) return std::nullopt;
    config.*(f.member) = *port;
  }

  struct HostField {
    const char* key;
    std::string AppConfig::*member;
  };
  for (const auto& f : {HostField{"analysis_host", &AppConfig::analysis_host},
                        HostField{"control_plane_host", &AppConfig::control_plane_host},
                        HostField{"web_host", &AppConfig::web_host}}) {
    if (!(v = field(f.key))) return std::nullopt;
    auto host = read_string(*v);
    if (!host) return std::nullopt;
    // The services listen on these hosts: a file must not be able to open
    // them to the network.
    config.*(f.member) = is_loopback_host(*host) ? std::move(*host) : std::string(kDefaultHost);
  }

  if (!(v = field("first_run_complete"))) return std::nullopt;
  auto first_run_complete = read_bool(*v);
  if (!first_run_complete) return std::nullopt;
  config.first_run_complete = *first_run_complete;

  for (auto [key, member] : {std::pair{"issue_reporting_opt_in", &AppConfig::issue_reporting_opt_in},
                             std::pair{"issue_reporting_prompt_shown", &AppConfig::issue_reporting_prompt_shown}}) {
    if (!(v = field(key))) continue;
    auto flag = read_bool(*v);
    if (!flag) return std::nullopt;
    config.*member = *flag;
  }

  if ((v = field("first_run_unix_seconds")) && !v->is_null()) {
    auto seconds = json_uint(*v);
    if (!seconds) return std::nullopt;
    config.first_run_unix_seconds = *seconds;
  }

  if ((v = field("startup_recovery"))) {
    auto recovery = read_recovery(*v);
    if (!recovery) return std::nullopt;
    config.startup_recovery = std::move(*recovery);
  }
  return config;
}

}  // namespace marrowby::config
