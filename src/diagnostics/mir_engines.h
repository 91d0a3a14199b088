#pragma once
// The analysis-engine section of the diagnostics snapshot: whether the Beat
// This checkpoint is in the runtime's model cache and whether the runtime's
// Python can import librosa.
//
// The check only looks (it creates, changes and deletes nothing) and never
// fails: every outcome is a "Present" or "Missing" status with its sentence.
// The interpreter probe is slow, so the result is cached for 60 seconds per
// runtime root in one process-wide slot. The slot's lock is held only to
// compare or replace the slot, never while a check runs; two callers that both
// miss both check, and the one that finishes last fills the slot.
//
// The probe runs under a time limit: an interpreter that hangs is killed with
// its whole process group when the limit passes, and librosa then reads as
// missing with a sentence saying the probe timed out. Waiting uses the Env's
// monotonic clock, so a test steps it with a fake clock.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "config/app_config.h"
#include "platform/env.h"
#include "support/json.h"

namespace marrowby::diagnostics {

struct MirEngineStatus {
  std::string name;    // "Beat This" or "Librosa"
  std::string status;  // "Present" or "Missing"
  std::optional<std::string> backend;
  std::optional<std::string> detail;

  bool operator==(const MirEngineStatus&) const = default;
};

struct MirDiagnostics {
  MirEngineStatus beat_this;
  MirEngineStatus librosa;

  bool operator==(const MirDiagnostics&) const = default;
};

// {"beat_this": {...}, "librosa": {...}}, keys in declaration order, nulls written.
OrderedJson mir_diagnostics_to_ordered_json(const MirDiagnostics& mir);

// <runtime root>/model-cache/torch/hub/checkpoints/beat_this-final0.ckpt
std::filesystem::path beat_this_checkpoint_path(const std::filesystem::path& runtime_root);

// How long the librosa probe may run before it is killed.
inline constexpr std::chrono::milliseconds kMirProbeTimeLimit{30000};
// How long a filled cache slot answers for its runtime root.
inline constexpr std::chrono::seconds kMirCacheLifetime{60};

// The one cache slot; empty until the first check, never emptied after.
class MirCheckCache {
 public:
  // The cached statuses when the slot holds `runtime_root` and `now` is
  // before its expiry.
  std::optional<MirDiagnostics> lookup(const std::filesystem::path& runtime_root,
                                       std::chrono::steady_clock::time_point now);
  // Replaces the whole slot; the entry expires kMirCacheLifetime after
  // `started` (the moment the check began).
  void store(const std::filesystem::path& runtime_root, std::chrono::steady_clock::time_point started,
             const MirDiagnostics& result);

 private:
  struct Entry {
    std::filesystem::path runtime_root;
    std::chrono::steady_clock::time_point expiry;
    MirDiagnostics result;
  };
  std::mutex mutex_;
  std::optional<Entry> entry_;
};

// The process's slot, used by the two-argument check_mir_engines.
MirCheckCache& process_mir_check_cache();

// The section for the runtime root resolve_runtime_root gives for `config`,
// through the process's cache.
MirDiagnostics check_mir_engines(platform::Env& env, const config::AppConfig& config);
// The same with a cache and a probe time limit of the caller's.
MirDiagnostics check_mir_engines(platform::Env& env, const config::AppConfig& config, MirCheckCache& cache,
                                 std::chrono::milliseconds probe_time_limit = kMirProbeTimeLimit);

}  // namespace marrowby::diagnostics
