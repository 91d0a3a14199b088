/*
 * Converts the runtime updater's remembered state to and from JSON, and moves it between memory
 * and runtime-update-state.json under the home folder. Parsing turns either an object or a
 * seven-element array into one array of value pointers indexed like kKeys, then checks each field
 * in that order. Loading falls back to the default state on any read or parse failure, and then
 * always replaces active_payload_version with what the active payload pointer names now, kept only
 * when that payload is bootable. Saving serialises first, takes the in-process mutex, then the
 * lock file, and only then replaces the file.
 */
#include "payload_updater/update_state.h"

#include <mutex>
#include <utility>

#include "runtime_layout/runtime_layout.h"
#include "runtime_layout/runtime_locations.h"
#include "support/text.h"

namespace marrowby::payload_updater {
namespace {

namespace fs = std::filesystem;

// The field order shared by the object and array forms. The parser indexes values[] by this
// position, so reordering it changes which array element feeds which field, and which slot the
// fixed indices 2 to 6 below read.
constexpr const char* kKeys[] = {
    "configured", "status", "detail", "active_payload_version", "latest_payload_version", "last_checked_unix_seconds",
    "last_error",
};
constexpr std::size_t kFieldCount = std::size(kKeys);

// Writers of runtime-update-state.json in this process, one at a time; the
// lock file does the same across processes (a second flock from this process
// would wait for itself, hence this mutex first).
std::mutex& state_writers() {
  static std::mutex mutex;
  return mutex;
}

// Null gives none. Any other value that json_string refuses fails with the key appended, for
// example a number at detail.
Result<std::optional<std::string>> optional_text(const Json& v, const char* key) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = json_string(v);
  if (!s) return fail(s.error() + " at " + key);
  return std::optional<std::string>(std::move(*s));
}

}  // namespace

OrderedJson runtime_update_state_to_json(const RuntimePayloadUpdateState& state) {
  OrderedJson out = OrderedJson::object();
  out["configured"] = state.configured;
  out["status"] = state.status;
  out["detail"] = json_or_null(state.detail);
  out["active_payload_version"] = json_or_null(state.active_payload_version);
  out["latest_payload_version"] = json_or_null(state.latest_payload_version);
  out["last_checked_unix_seconds"] =
      state.last_checked_unix_seconds ? OrderedJson(*state.last_checked_unix_seconds) : OrderedJson(nullptr);
  out["last_error"] = json_or_null(state.last_error);
  return out;
}

Result<RuntimePayloadUpdateState> parse_runtime_update_state(std::string_view text) {
  auto json = parse_strict_json(text);
  if (!json) return fail(json.error());

  // The values by position in key order, from either form.
  const Json* values[kFieldCount] = {};
  // In the object form a key that is not found leaves its slot null; the required fields below
  // reject that, and the optional ones keep their default. Keys outside kKeys are never looked up.
  if (json->is_object()) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      auto it = json->find(kKeys[i]);
      if (it != json->end()) values[i] = &*it;
    }
  } else if (json->is_array()) {
    // The array form needs exactly seven elements. Five answers "invalid length 5, expected struct
    // RuntimePayloadUpdateState with 7 elements", and nine answers "invalid length 9, expected 7
    // elements in sequence".
    if (json->size() != kFieldCount) {
      return fail("invalid length " + std::to_string(json->size()) +
                  (json->size() < kFieldCount ? ", expected struct RuntimePayloadUpdateState with 7 elements"
                                              : ", expected 7 elements in sequence"));
    }
    for (std::size_t i = 0; i < kFieldCount; ++i) values[i] = &(*json)[i];
  } else {
    return fail("invalid type: " + json_type_description(*json) + ", expected struct RuntimePayloadUpdateState");
  }

  RuntimePayloadUpdateState state;
  if (!values[0]) return fail("missing field `configured`");
  auto configured = json_bool(*values[0]);
  if (!configured) return fail(configured.error() + " at configured");
  state.configured = *configured;

  if (!values[1]) return fail("missing field `status`");
  auto status = json_string(*values[1]);
  if (!status) return fail(status.error() + " at status");
  state.status = std::move(*status);

  // Slots 2 to 4 map to these three members in kKeys order. A missing slot leaves its member at
  // none.
  std::optional<std::string>* texts[] = {&state.detail, &state.active_payload_version, &state.latest_payload_version};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!values[2 + i]) continue;
    auto v = optional_text(*values[2 + i], kKeys[2 + i]);
    if (!v) return fail(v.error());
    *texts[i] = std::move(*v);
  }
  // Absent and null both leave last_checked_unix_seconds at none; any other value must pass
  // json_uint.
  if (values[5] && !values[5]->is_null()) {
    auto n = json_uint(*values[5]);
    if (!n) return fail(n.error() + " at last_checked_unix_seconds");
    state.last_checked_unix_seconds = *n;
  }
  if (values[6]) {
    auto v = optional_text(*values[6], kKeys[6]);
    if (!v) return fail(v.error());
    state.last_error = std::move(*v);
  }
  return state;
}

fs::path runtime_update_state_path(const fs::path& home) {
  return home / runtime_layout::kRuntimeDirName / kRuntimeUpdateStateFileName;
}

std::optional<std::string> bootable_active_version(platform::Env& env, const fs::path& home,
                                                   const std::optional<std::string>& version) {
  if (!version || !runtime_layout::is_plain_folder_name(*version)) return std::nullopt;
  const fs::path folder = home / runtime_layout::kRuntimeDirName / runtime_layout::kPayloadsDirName / *version;
  if (!runtime_layout::is_bootable_runtime(env, folder)) return std::nullopt;
  return version;
}

RuntimePayloadUpdateState load_runtime_update_state(platform::Env& env, const config::AppConfig& config) {
  RuntimePayloadUpdateState state;
  auto text = env.read_file(runtime_update_state_path(config.reelhall_home));
  // A missing file, non-UTF-8 bytes or a parse failure all keep the default state, and none of
  // them is reported.
  if (text && is_valid_utf8(*text)) {
    if (auto parsed = parse_runtime_update_state(*text)) state = std::move(*parsed);
  }
  // The pointer may have moved since the file was written (the resource
  // payload activated at a start, say); the file's copy would then name a
  // payload that is no longer the one the services run.
  state.active_payload_version =
      bootable_active_version(env, config.reelhall_home, runtime_layout::read_active_payload_version(env, config));
  return state;
}

Status save_runtime_update_state(platform::Env& env, const fs::path& home, const RuntimePayloadUpdateState& state) {
  std::string text;
  try {
    // Serialised before any lock or disk work, so a state that cannot be dumped fails without
    // creating the folder or waiting for the lock.
    text = dump_pretty(runtime_update_state_to_json(state));
  } catch (const std::exception& e) {
    return fail(std::string("invalid data: ") + e.what());
  }
  const fs::path runtime = home / runtime_layout::kRuntimeDirName;
  // Held until return, across folder creation, locking and the replace.
  std::lock_guard writers(state_writers());
  if (auto st = env.create_folders(runtime); !st) return st;
  auto lock = env.lock_file(runtime / kRuntimeUpdateStateLockFileName, /*wait=*/true);
  if (!lock) return fail(lock.error());
  // A call that succeeds but reports the lock as not taken is still an error, naming the lock
  // file's path.
  if (!*lock)
    return fail("the lock file " + to_utf8_lossy((runtime / kRuntimeUpdateStateLockFileName).string()) +
                " was not taken");
  // The replace runs while both the mutex and the lock file are held.
  return env.replace_file(runtime / kRuntimeUpdateStateFileName, text);
}

OrderedJson online_repair_probe_result_to_json(const OnlineRepairProbeResult& result) {
  OrderedJson out = OrderedJson::object();
  out["available"] = result.available;
  out["payload_version"] = json_or_null(result.payload_version);
  out["detail"] = json_or_null(result.detail);
  return out;
}

}  // namespace marrowby::payload_updater
