/*
 * Checks the two analysis engines for the diagnostics snapshot and caches the pair per runtime
 * root. check_mir_engines resolves the runtime root and asks the cache with the Env's monotonic
 * time. On a miss it runs check_beat_this, which is one file lookup, and check_librosa, which
 * probes the interpreter under a time limit, then stores the pair. run_probe spawns the
 * interpreter with its output sent to a file in a private temp folder, polls it on the Env's clock
 * and removes the folder afterwards. Every path ends in a MirEngineStatus rather than an error.
 */
#include "diagnostics/mir_engines.h"

#include <cstdint>
#include <utility>

#include "runtime_layout/runtime_layout.h"
#include "runtime_layout/runtime_locations.h"
#include "support/text.h"

namespace marrowby::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBeatThisName = "Beat This";
constexpr const char* kLibrosaName = "Librosa";
constexpr const char* kProbeScript = "import librosa; print(librosa.__version__)";
// How often the probe is looked at while it runs.
constexpr std::chrono::milliseconds kProbePollInterval{20};

OrderedJson engine_to_ordered_json(const MirEngineStatus& engine) {
  OrderedJson out = OrderedJson::object();
  out["name"] = engine.name;
  out["status"] = engine.status;
  out["backend"] = json_or_null(engine.backend);
  out["detail"] = json_or_null(engine.detail);
  return out;
}

MirEngineStatus missing(const char* name, std::string detail) {
  return MirEngineStatus{name, "Missing", std::nullopt, std::move(detail)};
}

MirEngineStatus check_beat_this(platform::Env& env, const fs::path& runtime_root) {
  const fs::path checkpoint = beat_this_checkpoint_path(runtime_root);
  auto info = env.target_info(checkpoint);
  // Any type but kNone passes, so a folder of that name counts as present; a failed lookup reads
  // as missing.
  if (info && info->type != platform::FileType::kNone) {
    return MirEngineStatus{kBeatThisName, "Present", "pytorch", to_utf8_lossy(checkpoint.string())};
  }
  return missing(kBeatThisName, "Model file beat_this-final0.ckpt not found in model-cache");
}

enum class ProbeOutcome { kNotImportable, kTimedOut, kImported };

struct ProbeResult {
  ProbeOutcome outcome = ProbeOutcome::kNotImportable;
  std::string output;
};

// Runs the interpreter with the import line, standard output captured and
// standard error dropped, and waits for it on the Env's clock at most
// `time_limit`; on expiry its whole process group is killed.
ProbeResult run_probe(platform::Env& env, const fs::path& interpreter, std::chrono::milliseconds time_limit) {
  // Its own folder, which only this user can enter, so that the output file
  // is neither shared with another probe nor reachable by another user.
  auto folder = env.create_private_folder(env.temp_dir(), "marrowby-mir-probe-");
  // Without a private folder nothing is spawned and the outcome stays kNotImportable, so librosa
  // reads as not importable.
  if (!folder) return {};
  const fs::path output_file = *folder / "stdout";

  platform::SpawnRequest request;
  request.program = interpreter;
  request.arguments = {"-c", kProbeScript};
  request.environment = env.variables();
  request.output_file = output_file;
  request.discard_errors = true;

  ProbeResult result;
  auto child = env.spawn(request);
  if (child) {
    const auto deadline = env.monotonic_now() + time_limit;
    while (true) {
      auto check = child->try_wait();
      // A failed wait ends the polling with the outcome still kNotImportable.
      if (!check) break;
      if (check->exited) {
        // Only exit code 0 with a readable output file counts as imported. A non-zero exit, a
        // failed spawn or an unreadable file all leave kNotImportable.
        if (check->exit_code == 0) {
          auto text = env.read_file(output_file);
          if (text) {
            result.outcome = ProbeOutcome::kImported;
            result.output = std::move(*text);
          }
        }
        break;
      }
      // The exit is looked at before the deadline, so a child that has exited by the last look
      // still counts. With the default 30000 ms limit and 20 ms pauses that is about 1500 looks.
      if (env.monotonic_now() >= deadline) {
        (void)child->terminate();
        child->release();
        result.outcome = ProbeOutcome::kTimedOut;
        break;
      }
      env.sleep_for(kProbePollInterval);
    }
  }
  (void)env.remove_tree(*folder);
  return result;
}

MirEngineStatus check_librosa(platform::Env& env, const fs::path& runtime_root, std::chrono::milliseconds time_limit) {
  std::optional<fs::path> interpreter;
  for (const fs::path& candidate :
       {runtime_layout::venv_python_path(runtime_root), runtime_layout::workspace_venv_python_path(runtime_root)}) {
    // The first existing interpreter wins: venv_python_path is tried before
    // workspace_venv_python_path.
    if (runtime_layout::exists(env, candidate)) {
      interpreter = candidate;
      break;
    }
  }
  if (!interpreter) return missing(kLibrosaName, "Python venv not found in runtime directory");

  ProbeResult probe = run_probe(env, *interpreter, time_limit);
  switch (probe.outcome) {
    case ProbeOutcome::kImported:
      // The output is trimmed before use: "0.10.1\n" gives the detail "librosa 0.10.1".
      return MirEngineStatus{kLibrosaName, "Present", "python", "librosa " + trim_unicode(to_utf8_lossy(probe.output))};
    case ProbeOutcome::kTimedOut:
      // The limit is rounded up to whole seconds: 30000 ms reads 30, and 1500 ms reads 2.
      return missing(kLibrosaName, "Failed to check librosa: the Python venv did not answer within " +
                                       std::to_string(std::chrono::ceil<std::chrono::seconds>(time_limit).count()) +
                                       " seconds");
    case ProbeOutcome::kNotImportable: break;
  }
  return missing(kLibrosaName, "librosa package not importable in the Python venv");
}

}  // namespace

OrderedJson mir_diagnostics_to_ordered_json(const MirDiagnostics& mir) {
  OrderedJson out = OrderedJson::object();
  out["beat_this"] = engine_to_ordered_json(mir.beat_this);
  out["librosa"] = engine_to_ordered_json(mir.librosa);
  return out;
}

fs::path beat_this_checkpoint_path(const fs::path& runtime_root) {
  return runtime_root / "model-cache" / "torch" / "hub" / "checkpoints" / "beat_this-final0.ckpt";
}

std::optional<MirDiagnostics> MirCheckCache::lookup(const fs::path& runtime_root,
                                                    std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A hit needs the same root and a time strictly before expiry; a slot holding another root
  // misses however fresh it is.
  if (entry_ && entry_->runtime_root == runtime_root && now < entry_->expiry) return entry_->result;
  return std::nullopt;
}

void MirCheckCache::store(const fs::path& runtime_root, std::chrono::steady_clock::time_point started,
                          const MirDiagnostics& result) {
  // The entry is built before locking, so the lock covers only the replacement.
  Entry fresh{runtime_root, started + kMirCacheLifetime, result};
  std::lock_guard lock(mutex_);
  entry_ = std::move(fresh);
}

MirCheckCache& process_mir_check_cache() {
  // A function-local static, created on first use with the language's thread-safe initialization
  // and shared by every caller in the process.
  static MirCheckCache cache;
  return cache;
}

MirDiagnostics check_mir_engines(platform::Env& env, const config::AppConfig& config) {
  return check_mir_engines(env, config, process_mir_check_cache());
}

MirDiagnostics check_mir_engines(platform::Env& env, const config::AppConfig& config, MirCheckCache& cache,
                                 std::chrono::milliseconds probe_time_limit) {
  const fs::path runtime_root = runtime_layout::resolve_runtime_root(env, config);
  // Taken before the checks, so expiry counts from the start: a check that takes 30 s leaves the
  // slot good for about 30 s more.
  const auto started = env.monotonic_now();
  if (auto cached = cache.lookup(runtime_root, started)) return *cached;

  MirDiagnostics result{check_beat_this(env, runtime_root), check_librosa(env, runtime_root, probe_time_limit)};
  cache.store(runtime_root, started, result);
  return result;
}

}  // namespace marrowby::diagnostics
