/*
 * Converts the desktop configuration between AppConfig and JSON and holds the small rules its
 * callers share. parse_app_config runs the strict parser with is_defined_key, so a repeated key is
 * fatal only among the keys listed here. It requires reelhall_home, the three ports, the three
 * hosts and first_run_complete, and treats the issue-reporting flags, the first-run time and the
 * startup_recovery block as optional. Any value present with the wrong type rejects the whole
 * text. app_config_to_json writes every field back in the same key order, writing absent values as
 * null.
 */
#include "config/app_config.h"

#include <algorithm>
#include <utility>

#include "support/semver.h"
#include "support/text.h"

namespace marrowby::config {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint16_t> read_port(const Json& v) {
  // With UINT16_MAX as json_uint's limit, the cast below only ever sees values a port can hold;
  // unbounded, 70000 would wrap to 4464.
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
  // A null clears the marker and counts as a successful read; a missing key never reaches here,
  // and any other non-string value rejects the block.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  auto s = read_string(v);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

struct RecoveryField {
  const char* key;
  std::optional<std::string> StartupRecoveryState::*member;
};
// Drives both the repeated-key check and the read of the recovery block, but
// startup_recovery_state_to_json spells out the same three keys by hand, so a new marker must be
// added in both places.
constexpr RecoveryField kRecoveryFields[] = {
    {"pending_shell_update_version", &StartupRecoveryState::pending_shell_update_version},
    {"last_auto_attempted_shell_update_version", &StartupRecoveryState::last_auto_attempted_shell_update_version},
    {"last_auto_attempted_payload_version", &StartupRecoveryState::last_auto_attempted_payload_version},
};
constexpr std::string_view kRecoveryKey = "startup_recovery";
constexpr std::string_view kAppConfigKeys[] = {
    "reelhall_home",
    "analysis_port",
    "control_plane_port",
    "web_port",
    "analysis_host",
    "control_plane_host",
    "web_host",
    "first_run_complete",
    "issue_reporting_opt_in",
    "issue_reporting_prompt_shown",
    "first_run_unix_seconds",
    kRecoveryKey,
};

// A key met twice makes the file unreadable only where it is one this file
// defines; what it does not define is skipped whatever it holds, repeats
// included.
bool is_defined_key(const JsonPath& path, const std::string& key) {
  // At the top level only the keys above are judged: a repeated "web_port" fails the read, while a
  // repeated unknown key is skipped.
  if (path.empty()) return std::ranges::find(kAppConfigKeys, key) != std::end(kAppConfigKeys);
  // Inside the startup_recovery object only the three marker keys are judged; anything nested
  // deeper never is.
  if (path.size() == 1 && path[0] == kRecoveryKey) {
    return std::ranges::any_of(kRecoveryFields, [&key](const RecoveryField& f) { return key == f.key; });
  }
  return false;
}

std::optional<StartupRecoveryState> read_recovery(const Json& v) {
  // A recovery value that is not an object fails the whole configuration; keys it lacks simply
  // stay empty.
  if (!v.is_object()) return std::nullopt;
  StartupRecoveryState state;
  for (const auto& f : kRecoveryFields) {
    auto it = v.find(f.key);
    if (it == v.end()) continue;
    if (!read_marker(*it, state.*(f.member))) return std::nullopt;
  }
  return state;
}

}  // namespace

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // duration_cast truncates toward zero and negative counts clamp, so any time before 1970 gives
  // 0.
  return since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
}

AppConfig default_app_config(fs::path data_root, std::uint64_t first_run_unix_seconds) {
  AppConfig config;
  config.reelhall_home = std::move(data_root);
  config.first_run_unix_seconds = first_run_unix_seconds;
  return config;
}

fs::path app_config_path(const fs::path& data_root) { return data_root / kAppConfigFileName; }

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
    // Counting before the end check stops a fifth part at once, so "127.0.0.1.5" fails.
    if (value > 255 || ++parts > 4) return false;
    if (end == host.size()) break;
    start = end + 1;
  }
  return parts == 4;
}

bool set_version_marker(std::optional<std::string>& marker, std::string_view version) {
  std::string trimmed = trim_unicode(version);
  if (trimmed.empty()) return false;
  // Returning false for an unchanged value lets a modify callback report no change and skip the
  // save.
  if (marker && *marker == trimmed) return false;
  marker = std::move(trimmed);
  return true;
}

bool version_at_most(std::string_view version, std::string_view limit) {
  auto v = parse_semver(version);
  if (!v) return version == limit;
  auto l = parse_semver(limit);
  if (!l) return semver_text(*v) == limit;
  // Compared as versions, "1.2.0" is at most "1.10.0", even though it sorts after it as text.
  return compare_semver(*v, *l) <= 0;
}

OrderedJson startup_recovery_state_to_json(const StartupRecoveryState& state) {
  OrderedJson out = OrderedJson::object();
  auto put = [&out](const char* key, const std::optional<std::string>& v) {
    // Every key is always written, as null when empty, and read_marker accepts that null back as
    // empty.
    out[key] = v ? OrderedJson(*v) : OrderedJson(nullptr);
  };
  put("pending_shell_update_version", state.pending_shell_update_version);
  put("last_auto_attempted_shell_update_version", state.last_auto_attempted_shell_update_version);
  put("last_auto_attempted_payload_version", state.last_auto_attempted_payload_version);
  return out;
}

Result<OrderedJson> app_config_to_json(const AppConfig& config) {
  const std::string& home = config.reelhall_home.native();
  // Checked before any JSON is built, so a data folder path whose bytes are not UTF-8 fails with a
  // readable rendering instead of producing a file whose read would fail its UTF-8 check.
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
  auto parsed = parse_strict_json(text, is_defined_key);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& obj = *parsed;
  auto field = [&obj](std::string_view key) -> const Json* {
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
  };

  AppConfig config;
  const Json* v = nullptr;

  // Required to be a string, though ConfigStore::read_stored overwrites the value with its own
  // data root after parsing.
  if (!(v = field("reelhall_home"))) return std::nullopt;
  auto home = read_string(*v);
  if (!home) return std::nullopt;
  config.reelhall_home = fs::path(*home);

  struct PortField {
    const char* key;
    std::uint16_t AppConfig::*member;
  };
  // Each port is required: a missing key or a value outside 0..65535 rejects the whole text.
  for (const auto& f :
       {PortField{"analysis_port", &AppConfig::analysis_port},
        PortField{"control_plane_port", &AppConfig::control_plane_port}, PortField{"web_port", &AppConfig::web_port}}) {
    if (!(v = field(f.key))) return std::nullopt;
    auto port = read_port(*v);
    if (!port) return std::nullopt;
    config.*(f.member) = *port;
  }

  struct HostField {
    const char* key;
    std::string AppConfig::*member;
  };
  for (const auto& f :
       {HostField{"analysis_host", &AppConfig::analysis_host},
        HostField{"control_plane_host", &AppConfig::control_plane_host}, HostField{"web_host", &AppConfig::web_host}}) {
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
    // Missing flags keep their false default, but a present non-bool value still rejects the text.
    if (!(v = field(key))) continue;
    auto flag = read_bool(*v);
    if (!flag) return std::nullopt;
    config.*member = *flag;
  }

  // Absent or null leaves the time empty; ConfigStore::read_stored then fills it with the current
  // time.
  if ((v = field("first_run_unix_seconds")) && !v->is_null()) {
    auto seconds = json_uint(*v);
    if (!seconds) return std::nullopt;
    config.first_run_unix_seconds = *seconds;
  }

  // Optional; when absent, all three markers stay empty.
  if ((v = field(kRecoveryKey))) {
    auto recovery = read_recovery(*v);
    if (!recovery) return std::nullopt;
    config.startup_recovery = std::move(*recovery);
  }
  return config;
}

}  // namespace marrowby::config
