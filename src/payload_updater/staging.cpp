/*
 * Builds a payload version in a uniquely named staging folder under the payloads folder. The
 * folder is filled either file by file, reusing unchanged files from the active payload, or by
 * unpacking chunked packages, and each manifest file is checked for size and digest. mark_complete
 * then writes the manifest copy and the ready marker. The folder is renamed into place, the active
 * pointer file is replaced, and old versions are pruned. A failed fill is retried once in a fresh
 * folder when its text names an extract failure. The helpers for folder completeness, pointer
 * switching and installed-version comparison are also used by runtime_update.cpp.
 */
#include "payload_updater/staging.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "payload_updater/archive_extract.h"
#include "payload_updater/download.h"
#include "payload_updater/pruning.h"
#include "runtime_layout/payload_paths.h"
#include "runtime_layout/runtime_layout.h"
#include "runtime_layout/runtime_locations.h"
#include "support/json.h"
#include "support/semver.h"
#include "support/text.h"

namespace marrowby::payload_updater {
namespace {

namespace fs = std::filesystem;

// Read only from a bundled payload's folder, where its payload_version member names the version
// that folder holds.
constexpr std::string_view kMetadataFileName = "marrowby-payload-metadata.json";
constexpr std::size_t kCopyBytes = 64 * 1024;
// Payload files keep their execute bits but are never writable by group or
// others, setuid, setgid or sticky.
constexpr unsigned kPayloadModeMask = 0755;

// Shared by every staging name made in the process. fetch_add keeps names distinct even when two
// are made in the same nanosecond.
std::atomic<std::uint64_t> staging_counter{0};

// Matched as substrings of the lowered failure text, so their case in a message does not matter.
constexpr std::string_view kRetryablePhrases[] = {"failed to extract archive entry", "failed to unpack",
                                                  "failed to extract:"};

// An error from file_info counts the same as nothing being there.
bool exists(platform::Env& env, const fs::path& p) {
  auto info = env.file_info(p);
  return info && info->type != platform::FileType::kNone;
}

// A failed attempt: its text, and whether a second attempt may help.
struct AttemptFailure {
  std::string text;
  bool retryable = false;
};
using AttemptStatus = std::expected<void, AttemptFailure>;

// Whether an attempt can be retried is judged from its text alone, through
// is_retryable_extract_error.
std::unexpected<AttemptFailure> attempt_failed(std::string text) {
  const bool retryable = is_retryable_extract_error(text);
  return std::unexpected(AttemptFailure{std::move(text), retryable});
}

// Copies in 64 KiB blocks until a read returns zero. When a read or an append fails, the output is
// closed and the first error is kept. The answer on success is close's own result, so a failing
// close fails the copy.
Status copy_file(platform::Env& env, const fs::path& source, const fs::path& target) {
  auto in = env.open_for_reading(source);
  if (!in) return fail(in.error());
  auto out = env.open_for_writing(target, platform::WriteMode::kTruncate);
  if (!out) return fail(out.error());
  std::vector<char> block(kCopyBytes);
  for (;;) {
    auto n = (*in)->read(block.data(), block.size());
    if (!n) {
      (void)(*out)->close();
      return fail(n.error());
    }
    if (*n == 0) break;
    if (auto written = (*out)->append(std::string_view(block.data(), *n)); !written) {
      (void)(*out)->close();
      return written;
    }
  }
  return (*out)->close();
}

Status apply_manifest_mode(platform::Env& env, const fs::path& target, const PayloadManifestFile& file) {
  // A manifest entry without a mode leaves the file with the mode it was created with.
  if (!file.mode_unix) return ok();
  if (auto set = env.set_permissions(target, *file.mode_unix & kPayloadModeMask); !set) {
    return fail("Failed to set payload file permissions " + file.path + ": " + set.error());
  }
  return ok();
}

// Holds references to the env, manifest, client and progress sink, so all of them must outlive it.
// fill may be called once per attempt into the same staging path.
class Stager {
 public:
  Stager(platform::Env& env, const PayloadManifest& manifest, const RuntimeUpdateClient& client,
         const shell_events::ShellEvents& progress, fs::path staging, fs::path current_runtime)
      : env_(env),
        manifest_(manifest),
        client_(client),
        progress_(progress),
        staging_(std::move(staging)),
        current_(std::move(current_runtime)) {}

  // Public, and reset by each fill. It lists the manifest paths reused or downloaded in the latest
  // attempt, and apply_payload_manifest sets payload_version after success.
  PayloadApplyOutcome outcome;

  AttemptStatus fill() {
    outcome = PayloadApplyOutcome{};
    // Packages take precedence over the file list. The package cache is removed whether or not
    // unpacking succeeded.
    if (!manifest_.packages.empty()) {
      auto filled = fill_from_packages();
      (void)env_.remove_tree(staging_ / kPackageCacheName);
      return filled;
    }
    return fill_file_by_file();
  }

 private:
  AttemptStatus fill_file_by_file() {
    for (const auto& file : manifest_.files) {
      auto relative = runtime_layout::sanitize_relative_payload_path(file.path);
      if (!relative) return attempt_failed(relative.error());
      fs::path target = staging_ / *relative;
      // Parents are created one file at a time, so nested paths need no prior folder list.
      if (target.has_parent_path()) {
        if (auto made = env_.create_folders(target.parent_path()); !made) {
          return attempt_failed("Failed to create payload subdirectory " + shown(target.parent_path()) + ": " +
                                made.error());
        }
      }
      fs::path candidate = current_ / *relative;
      bool reuse = false;
      std::string digest;  // of the target, when known without reading it
      if (exists(env_, candidate)) {
        // This inner `digest` is the candidate's and shadows the outer one. For a reused file the
        // outer one stays empty, so verify_payload_file hashes the copy again.
        auto digest = file_sha256(env_, candidate);
        if (!digest) return attempt_failed(digest.error());
        // The manifest's digest is lowered before comparing, so an upper-case digest in the
        // manifest still matches.
        reuse = *digest == lower_ascii(file.sha256);
      }
      if (reuse) {
        if (auto copied = copy_file(env_, candidate, target); !copied) {
          return attempt_failed("Failed to reuse unchanged payload file " + file.path + ": " + copied.error());
        }
        // A reused file takes the candidate's permission bits, masked. A manifest mode applied
        // later overrides them.
        if (auto perms = copy_file_permissions(env_, candidate, target); !perms) return attempt_failed(perms.error());
        outcome.reused.push_back(file.path);
      } else {
        // These texts match kStageStep and kStageLabel in runtime_update.cpp.
        progress_.startup_step("runtime-update-stage", "active", "Updating runtime payload",
                               "Downloading " + file.path);
        // Whatever digest the download leaves in `digest` spares verify_payload_file from reading
        // the file back. An empty one makes it hash the file.
        if (auto got = download_payload_file(env_, client_, artifact_from_file(file), target, &digest); !got) {
          return attempt_failed(got.error());
        }
        outcome.downloaded.push_back(file.path);
      }
      if (auto checked = verify_payload_file(env_, target, file, digest); !checked) {
        return attempt_failed(checked.error());
      }
      // The mode is set only after the contents have passed the size and digest check.
      if (auto mode = apply_manifest_mode(env_, target, file); !mode) return attempt_failed(mode.error());
    }
    return {};
  }

  AttemptStatus fill_from_packages() {
    const fs::path cache = staging_ / kPackageCacheName;
    // What the unpacking wrote, with the digests of the bytes as they were
    // written: the files are then checked without being read back.
    WrittenDigests written;
    if (auto made = env_.create_folders(cache); !made) {
      return attempt_failed("Failed to create package cache directory: " + made.error());
    }
    for (const auto& package : manifest_.packages) {
      fs::path work = cache / runtime_layout::sanitize_path_component(package.id);
      (void)env_.remove_tree(work);
      if (auto made = env_.create_folders(work); !made) {
        return attempt_failed("Failed to create package work directory: " + made.error());
      }
      std::vector<const PayloadPackageChunk*> chunks;
      for (const auto& c : package.chunks) chunks.push_back(&c);
      // Example: indices 2, 0, 1 become 0, 1, 2. Chunks with equal indices keep their manifest
      // order.
      std::stable_sort(chunks.begin(), chunks.end(), [](auto* a, auto* b) { return a->index < b->index; });
      std::vector<fs::path> chunk_files;
      for (const auto* chunk : chunks) {
        // Each fetched chunk's file is collected in index order, and outcome.downloaded is handed
        // to the fetch to record what it downloaded.
        auto fetched = fetch_package_chunk(env_, work, *chunk, client_, outcome.downloaded, progress_);
        if (!fetched) return attempt_failed(fetched.error());
        chunk_files.push_back(std::move(*fetched));
      }
      auto archive_relative = runtime_layout::sanitize_relative_payload_path(package.archive_path);
      if (!archive_relative) return attempt_failed(archive_relative.error());
      // The chunks in order are the archive: checked whole (size and digest)
      // before a byte of it is unpacked, then unpacked straight from them.
      // Joining them into one file first would write, and later delete, the
      // whole archive once more for nothing.
      if (auto checked = verify_package_chunks(env_, chunk_files, package.archive_size_bytes, package.archive_sha256);
          !checked) {
        return attempt_failed(checked.error());
      }
      auto unpacked = extract_package_chunks(env_, chunk_files, work / *archive_relative, staging_, &written);
      // The chunk files are deleted whether or not the unpacking succeeded.
      for (const auto& chunk_file : chunk_files) (void)env_.remove(chunk_file);
      if (!unpacked) {
        return attempt_failed(unpacked.error().text);
      }
    }
    // The manifest's file list is checked only after every package is unpacked, since any package
    // may hold any file.
    for (const auto& file : manifest_.files) {
      auto relative = runtime_layout::sanitize_relative_payload_path(file.path);
      if (!relative) return attempt_failed(relative.error());
      fs::path target = staging_ / *relative;
      // The map is keyed by the lexically normal path text. A target the unpacking did not report
      // is hashed from disk.
      auto known = written.find(target.lexically_normal().string());
      if (auto checked = verify_payload_file(env_, target, file, known == written.end() ? "" : known->second);
          !checked) {
        return attempt_failed(checked.error());
      }
      if (auto mode = apply_manifest_mode(env_, target, file); !mode) return attempt_failed(mode.error());
    }
    return {};
  }

  platform::Env& env_;
  const PayloadManifest& manifest_;
  const RuntimeUpdateClient& client_;
  const shell_events::ShellEvents& progress_;
  fs::path staging_;
  fs::path current_;
};

// Marks the filled staging folder complete: the manifest copy, then the
// ready marker, last of all its files.
AttemptStatus mark_complete(platform::Env& env, const PayloadManifest& manifest, const fs::path& staging) {
  auto pretty = manifest_to_pretty_json(manifest);
  if (!pretty) return attempt_failed(pretty.error());
  if (auto written = env.write_file(staging / kPayloadManifestCopyName, *pretty); !written) {
    return attempt_failed("Failed to persist payload manifest cache: " + written.error());
  }
  if (auto written = env.write_file(staging / runtime_layout::kPayloadReadyMarkerName, "1"); !written) {
    return attempt_failed("Failed to write payload ready marker: " + written.error());
  }
  return {};
}

}  // namespace

Result<PayloadApplyOutcome> apply_payload_manifest(platform::Env& env, const config::AppConfig& config,
                                                   const PayloadManifest& manifest, std::uint64_t keep,
                                                   const RuntimeUpdateClient& client,
                                                   const shell_events::ShellEvents& progress) {
  // The manifest is validated before anything on disk is touched.
  if (auto valid = validate_payload_manifest(manifest); !valid) return fail(valid.error());
  if (auto unlinked = runtime_layout::refuse_linked_runtime_folders(env, config); !unlinked) {
    return fail(unlinked.error());
  }
  const fs::path payloads = runtime_layout::payloads_dir(config);
  if (auto made = env.create_folders(payloads); !made) {
    return fail("Failed to create payload directory: " + made.error());
  }
  const fs::path destination = payloads / manifest.payload_version;
  // Its files would be hashed, kept or removed wherever the link leads.
  if (auto unlinked = runtime_layout::refuse_linked_folder(env, destination); !unlinked) return fail(unlinked.error());

  // A destination that already matches is not staged again. Only the pointer is switched and old
  // versions pruned, and the outcome lists nothing reused or downloaded.
  auto complete = payload_dir_matches_manifest(env, destination, manifest.files);
  if (!complete) return fail(complete.error());
  if (*complete) {
    if (auto switched = switch_active_payload_pointer(env, config.reelhall_home, manifest.payload_version); !switched) {
      return fail(switched.error());
    }
    if (auto pruned = prune_payload_versions(env, config, keep); !pruned) return fail(pruned.error());
    return PayloadApplyOutcome{{}, {}, manifest.payload_version};
  }
  // The incomplete folder is removed so that the later rename has a free target.
  if (exists(env, destination)) {
    if (auto removed = env.remove_tree(destination); !removed) {
      return fail("Failed to remove incomplete payload " + shown(destination) + ": " + removed.error());
    }
  }

  const fs::path staging = staging_dir_path(env, payloads, manifest.payload_version);
  if (auto made = env.create_folders(staging); !made) return fail("Failed to create staging dir: " + made.error());
  // The folder the pointer names now serves as the source of files to reuse.
  const fs::path current_runtime = runtime_layout::active_payload_dir(env, config);

  Stager stager(env, manifest, client, progress, staging, current_runtime);
  std::optional<std::string> last_error;
  // At most two attempts. The second happens only when the first failure's text is retryable, and
  // each failure removes the staging folder before anything else.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    AttemptStatus done = stager.fill();
    // A mark_complete failure also goes through attempt_failed, so its retryability is judged from
    // its text as well.
    if (done) done = mark_complete(env, manifest, staging);
    if (done) {
      // After the rename, a failed pointer switch or prune still answers an error, with the new
      // folder already in place.
      if (auto moved = env.rename(staging, destination); !moved) {
        return fail("Failed to activate staged payload directory: " + moved.error());
      }
      if (auto switched = switch_active_payload_pointer(env, config.reelhall_home, manifest.payload_version);
          !switched) {
        return fail(switched.error());
      }
      if (auto pruned = prune_payload_versions(env, config, keep); !pruned) return fail(pruned.error());
      stager.outcome.payload_version = manifest.payload_version;
      return stager.outcome;
    }
    const AttemptFailure& failure = done.error();
    std::fprintf(
        stderr, "[payload_updater] apply_payload_manifest_failed payload_version=%s attempt=%d retryable=%s error=%s\n",
        manifest.payload_version.c_str(), attempt, failure.retryable ? "true" : "false", failure.text.c_str());
    last_error = failure.text;
    (void)env.remove_tree(staging);
    // Example: "Failed to unpack: disk full" on attempt 1 is retryable, so the folder is recreated
    // and filled again. The same failure on attempt 2 returns it.
    if (attempt == 1 && failure.retryable) {
      if (auto made = env.create_folders(staging); !made) {
        return fail("Failed to recreate staging dir for retry: " + made.error());
      }
      continue;
    }
    return fail(failure.text);
  }
  (void)env.remove_tree(staging);
  return fail(last_error.value_or("Failed to stage runtime payload"));
}

// Example: "Failed to Unpack x" lowers to text containing "failed to unpack", so it is retryable.
bool is_retryable_extract_error(std::string_view text) {
  // Only a file whose contents could not be written (or read from the
  // archive) may come out right in a fresh folder; a path the archive's own
  // entries block, or any other failure, would fail the same way again.
  const std::string lowered = lower_ascii(text);
  return std::ranges::any_of(kRetryablePhrases,
                             [&lowered](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
}

// A missing folder, marker or file, or a wrong digest, answers false. Only an unusable manifest
// path or a read failure is an error. Sizes are not compared here, and with an empty file list the
// marker alone decides.
Result<bool> payload_dir_matches_manifest(platform::Env& env, const fs::path& folder,
                                          const std::vector<PayloadManifestFile>& files) {
  if (!exists(env, folder)) return false;
  if (!exists(env, folder / runtime_layout::kPayloadReadyMarkerName)) return false;
  for (const auto& file : files) {
    auto relative = runtime_layout::sanitize_relative_payload_path(file.path);
    if (!relative) return fail(relative.error());
    fs::path path = folder / *relative;
    if (!exists(env, path)) return false;
    auto digest = file_sha256(env, path);
    if (!digest) return fail(digest.error());
    if (*digest != lower_ascii(file.sha256)) return false;
  }
  return true;
}

Status switch_active_payload_pointer(platform::Env& env, const fs::path& home, std::string_view version) {
  const fs::path runtime = home / runtime_layout::kRuntimeDirName;
  // The runtime folder is refused when it is a link, before the pointer file inside it is
  // replaced.
  if (auto unlinked = runtime_layout::refuse_linked_folder(env, runtime); !unlinked) return fail(unlinked.error());
  if (auto made = env.create_folders(runtime); !made) return fail(made.error());
  // A unique temporary file and a rename: readers, and another shell
  // switching at the same moment, only ever see a whole pointer.
  platform::ReplaceStep failed_step = platform::ReplaceStep::kWrite;
  if (auto replaced = env.replace_file(runtime / runtime_layout::kActivePayloadVersionFileName,
                                       std::string(version) + "\n", &failed_step);
      !replaced) {
    // When writing the temporary file fails, its text is answered alone. A failure at a later step
    // of the replace gets the "switch" prefix.
    if (failed_step == platform::ReplaceStep::kWrite) return fail(replaced.error());
    return fail("Failed to switch active runtime payload pointer: " + replaced.error());
  }
  return ok();
}

// The name is the staging prefix, the version as sanitize_path_component writes it, then
// "-pid-nanoseconds-counter". The pid is what lets pruning tell whose folder it is. A clock before
// the epoch gives 0 nanoseconds.
fs::path staging_dir_path(platform::Env& env, const fs::path& payloads_folder, std::string_view version) {
  const std::uint64_t counter = staging_counter.fetch_add(1);
  const auto since_epoch = env.wall_now().time_since_epoch();
  const auto nanos =
      since_epoch.count() < 0
          ? std::uint64_t{0}
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  std::string name(runtime_layout::kStagingPrefix);
  runtime_layout::sanitize_path_component(version, name);
  name += "-" + std::to_string(env.process_id()) + "-" + std::to_string(nanos) + "-" + std::to_string(counter);
  return payloads_folder / name;
}

// A source that cannot be found fails with an os-error-2 text. The copy takes the source's mode
// masked with kPayloadModeMask.
Status copy_file_permissions(platform::Env& env, const fs::path& source, const fs::path& copy) {
  auto info = env.target_info(source);
  if (!info) return fail("Failed to read permissions for " + shown(source) + ": " + info.error());
  if (info->type == platform::FileType::kNone) {
    return fail("Failed to read permissions for " + shown(source) + ": No such file or directory (os error 2)");
  }
  if (auto set = env.set_permissions(copy, info->mode & kPayloadModeMask); !set) {
    return fail("Failed to set permissions for " + shown(copy) + ": " + set.error());
  }
  return ok();
}

// The size is checked before the digest, so a file of the wrong size is never hashed. The error
// shows the manifest's digest as written.
Status verify_payload_file(platform::Env& env, const fs::path& path, const PayloadManifestFile& file,
                           std::string_view known_sha256) {
  auto info = env.target_info(path);
  if (!info) return fail("Failed to stat payload file " + file.path + ": " + info.error());
  if (info->type == platform::FileType::kNone) {
    return fail("Failed to stat payload file " + file.path + ": No such file or directory (os error 2)");
  }
  if (info->size != file.size_bytes) {
    return fail("Payload file " + file.path + " size mismatch: expected " + std::to_string(file.size_bytes) + ", got " +
                std::to_string(info->size));
  }
  auto digest = known_sha256.empty() ? file_sha256(env, path) : Result<std::string>(std::string(known_sha256));
  if (!digest) return fail(digest.error());
  if (*digest != lower_ascii(file.sha256)) {
    return fail("Payload file " + file.path + " hash mismatch: expected " + file.sha256 + ", got " + *digest);
  }
  return ok();
}

// A default answer means neither kind, and the check then goes on to compare and stage. Example:
// installed "2.0.0" with manifest "1.9.0" gives kManifestOlder. Installed "2.0.0" with manifest
// "2.1.0", or an installed version that does not parse, gives the default.
InstalledVersionComparison compare_installed_payload_version(platform::Env& env, const fs::path& home,
                                                             const std::optional<std::string>& installed,
                                                             std::string_view manifest_version) {
  using Kind = InstalledVersionComparisonKind;
  if (!installed) return {};
  std::string id = trim_unicode(*installed);
  if (id.empty()) return {};
  std::string version = id;
  // A bundled id names a folder, not a version. Its real version is read from that folder's
  // metadata file, and any unreadable, invalid or blank value gives the default.
  if (id.starts_with(runtime_layout::kBundledPayloadIdPrefix)) {
    if (!runtime_layout::is_plain_folder_name(id)) return {};
    auto text = env.read_file(home / runtime_layout::kRuntimeDirName / runtime_layout::kPayloadsDirName / id /
                              kMetadataFileName);
    if (!text || !is_valid_utf8(*text)) return {};
    auto json = parse_strict_json(*text);
    if (!json || !json->is_object()) return {};
    auto member = json->find("payload_version");
    if (member == json->end() || !member->is_string()) return {};
    version = trim_unicode(member->get<std::string>());
    if (version.empty()) return {};
  }
  // Equal texts need no parsing, so even versions that do not parse count as installed. The
  // manifest's version is compared untrimmed.
  if (version == manifest_version) return {Kind::kAlreadyInstalled, version};
  auto ours = parse_semver(version);
  auto theirs = parse_semver(manifest_version);
  if (!ours || !theirs) return {};
  if (compare_semver(*theirs, *ours) == std::strong_ordering::less) return {Kind::kManifestOlder, version};
  return {};
}

}  // namespace marrowby::payload_updater
