/*
 * Turns the payload archive shipped among the resources into the active runtime payload. It first
 * fingerprints the archive with SHA-256, reusing the fingerprint kept in the runtime folder's
 * stamp file when the archive's identity still matches, and names the payload folder after that
 * fingerprint. An install whose folder already holds both the fingerprint file and the ready
 * marker only activates it. Otherwise the archive is unpacked into a staging folder named from the
 * fingerprint and process id, with one retry for entry failures. The markers are then written, the
 * staging folder is renamed over the target, and the pointer is replaced before other payloads are
 * pruned.
 */
#include "bootstrap/bundled_payload.h"

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "archive/archive_engine.h"
#include "payload_updater/archive_extract.h"
#include "payload_updater/pruning.h"
#include "payload_updater/update_config.h"
#include "runtime_layout/payload_paths.h"
#include "runtime_layout/runtime_layout.h"
#include "runtime_layout/runtime_locations.h"
#include "support/semver.h"
#include "support/text.h"

namespace marrowby::bootstrap {
namespace {

namespace fs = std::filesystem;
using archive::ArchiveEntry;
using archive::ArchiveEntryType;
using archive::EntryPlan;
using archive::WriteFailure;
using runtime_layout::exists;
using runtime_layout::kBundledPayloadIdPrefix;
using runtime_layout::kPayloadFingerprintName;
using runtime_layout::kPayloadReadyMarkerName;
using runtime_layout::kStagingPrefix;
using runtime_layout::sanitize_path_component;

// Read size for hashing; the last read may return fewer bytes and a read of zero ends the loop.
constexpr std::size_t kHashBlockBytes = 8192;
// 256 KiB, that is 262144 bytes per read, handed to the extractor as its read block.
constexpr std::size_t kArchiveReadBlockBytes = std::size_t{256} << 10;

// Installations share one staging folder name per process and archive.
std::mutex g_install_mutex;

// The line and its line feed go out in one write and are flushed at once, so retry and failure
// traces appear even if the process ends soon after.
void write_stderr_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// The components of an archive path below the staging folder: a leading "/"
// is dropped and "." steps vanish. Nothing when a ".." step appears.
std::optional<fs::path> staged_relative(std::string_view path) {
  fs::path out;
  std::size_t i = 0;
  // The test is `<=` so that the last component is still taken. For "abc", end becomes 3, "abc" is
  // appended and i becomes 4, which ends the loop; for "a/", the empty tail is skipped.
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(i, end - i);
    i = end + 1;
    // Empty components from a leading "/" or a doubled "//" are dropped, so "/a//./b" gives "a/b".
    // A path that is only "/" or "." gives an empty path, which callers treat as the top folder.
    if (component.empty() || component == ".") continue;
    if (component == "..") return std::nullopt;
    out /= fs::path(std::string(component));
  }
  return out;
}

// Whether `a` was modified after `b`; false when either time cannot be read.
bool modified_after(platform::Env& env, const fs::path& a, const fs::path& b) {
  auto ta = env.target_info(a);
  auto tb = env.target_info(b);
  // A path that names nothing (kNone) counts as unreadable, so a missing archive or a missing
  // folder never reads as newer.
  if (!ta || !tb || ta->type == platform::FileType::kNone || tb->type == platform::FileType::kNone) return false;
  return ta->modified > tb->modified;
}

// An entry that could not be unpacked: the failures whose texts these rules
// begin with "Failed to extract", the ones worth a second attempt.
bool is_entry_failure(archive::ArchiveFailureKind kind) {
  using archive::ArchiveFailureKind;
  // Open, stream-start and next-entry failures are left out: they come from the archive itself, so
  // a second attempt would meet them again and the install stops after the first.
  return kind == ArchiveFailureKind::kWrite || kind == ArchiveFailureKind::kRefused ||
         kind == ArchiveFailureKind::kLinkEscapes;
}

// ---- The archive stamp ------------------------------------------------------
//
// One "key value" line per field, in the order of kStampKeys; the path comes
// last and runs to the end of the file, so that any bytes a path holds
// survive.

struct ArchiveStamp {
  std::string fingerprint;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  std::string path;

  // Equality covers every field, path included, so the same bytes at another path, or a copy with
  // a new inode, do not match a stored stamp.
  bool operator==(const ArchiveStamp&) const = default;
};

// The order here is both the order of lines stamp_text writes and the order parse_stamp demands;
// path must stay last because its value runs to the end of the text.
constexpr std::string_view kStampKeys[] = {"fingerprint", "size", "modified", "changed", "inode", "device", "path"};

std::int64_t nanoseconds_of(std::chrono::system_clock::time_point t) {
  // Whole nanoseconds keep the file system's full time resolution, so a stamp round-trips through
  // text and compares exactly.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The fingerprint is taken as given. Callers that only want to compare identities pass the same
// fingerprint to both sides, so size, times, inode, device and path alone decide.
ArchiveStamp stamp_of(const fs::path& archive, const platform::FileInfo& info, std::string fingerprint) {
  return ArchiveStamp{std::move(fingerprint),
                      info.size,
                      nanoseconds_of(info.modified),
                      nanoseconds_of(info.changed),
                      info.inode,
                      info.device,
                      archive.string()};
}

bool is_fingerprint(std::string_view text) {
  // Exactly the form bundled_payload_fingerprint produces (32 digest bytes as 64 lower-case
  // digits); upper-case digits or any other length make the stamp unusable.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string stamp_text(const ArchiveStamp& s) {
  const std::string values[] = {s.fingerprint,
                                std::to_string(s.size),
                                std::to_string(s.modified_ns),
                                std::to_string(s.changed_ns),
                                std::to_string(s.inode),
                                std::to_string(s.device),
                                s.path};
  std::string out;
  // No line feed follows the last line. For example the text ends "...\ndevice 2049\npath
  // /res/payload.tar.gz", so the path keeps any bytes, newlines included.
  for (std::size_t i = 0; i < std::size(kStampKeys); ++i) {
    if (i > 0) out += '\n';
    out.append(kStampKeys[i]).append(" ").append(values[i]);
  }
  return out;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed: "12x" and "" fail, as does a value too large for T or a "-"
  // for an unsigned field.
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

std::optional<ArchiveStamp> parse_stamp(std::string_view text) {
  std::string_view values[std::size(kStampKeys)];
  for (std::size_t i = 0; i < std::size(kStampKeys); ++i) {
    const std::string prefix = std::string(kStampKeys[i]) + " ";
    // Each key must begin its line in the fixed order followed by one space; a reordered, missing
    // or renamed key rejects the whole stamp.
    if (!text.starts_with(prefix)) return std::nullopt;
    text.remove_prefix(prefix.size());
    const bool last = i + 1 == std::size(kStampKeys);
    // Fields before path end at the next line feed, and one without a following line feed is
    // rejected; path takes everything left, so a trailing line feed added by hand becomes part of
    // the path and will not match.
    const std::size_t end = last ? text.size() : text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    values[i] = text.substr(0, end);
    text.remove_prefix(last ? end : end + 1);
  }
  ArchiveStamp s;
  if (!is_fingerprint(values[0]) || !parse_number(values[1], s.size) || !parse_number(values[2], s.modified_ns) ||
      !parse_number(values[3], s.changed_ns) || !parse_number(values[4], s.inode) ||
      !parse_number(values[5], s.device)) {
    return std::nullopt;
  }
  s.fingerprint = std::string(values[0]);
  s.path = std::string(values[6]);
  return s;
}

fs::path stamp_path(const config::AppConfig& config) {
  // The stamp lives in the runtime folder, beside the active payload pointer's folder, not in the
  // resources.
  return runtime_layout::runtime_dir(config) / kPayloadArchiveStampName;
}

// The stamp's fingerprint when it describes the archive as `info` finds it
// now and was written after the archive last changed.
std::optional<std::string> stamped_fingerprint(platform::Env& env, const config::AppConfig& config,
                                               const fs::path& archive, const platform::FileInfo& info) {
  fs::path file = stamp_path(config);
  auto written = env.file_info(file);
  // Only a regular file is read; a folder or link at this name, or no file at all, just costs a
  // fresh hash.
  if (!written || written->type != platform::FileType::kFile) return std::nullopt;
  // The file system's times move in ticks of its clock: a change made in the
  // tick the stamp was written in can leave every time the stamp holds as it
  // was. Only an archive last changed before that tick is vouched for.
  if (info.changed >= written->modified) return std::nullopt;
  auto text = env.read_file(file);
  if (!text) return std::nullopt;
  auto stamp = parse_stamp(*text);
  // The stamp's own fingerprint is put into the comparison, so only the archive's current identity
  // must equal the stored one.
  if (!stamp || *stamp != stamp_of(archive, info, stamp->fingerprint)) return std::nullopt;
  return stamp->fingerprint;
}

}  // namespace

Result<std::string> bundled_payload_fingerprint(platform::Env& env, const fs::path& archive) {
  // The archive is streamed through the SHA-256 context in fixed blocks, so memory use does not
  // grow with its size.
  auto file = env.open_for_reading(archive);
  if (!file) return fail("Failed to open payload: " + file.error());

  // The unique_ptr frees the digest context on every return, including the read-error returns
  // inside the loop.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail("Failed to read payload: SHA-256 is not available");
  }
  std::vector<char> block(kHashBlockBytes);
  for (;;) {
    auto n = (*file)->read(block.data(), block.size());
    if (!n) return fail("Failed to read payload: " + n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{length} * 2);
  // Each byte becomes its high nibble, then its low one: 0xA7 gives "a7". For SHA-256 length is
  // 32, giving the 64 digits is_fingerprint requires.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

Result<std::string> resource_payload_fingerprint(platform::Env& env, const config::AppConfig& config,
                                                 const fs::path& archive) {
  auto before = env.target_info(archive);
  // The stamp is consulted only when the archive is a regular file as target_info sees it;
  // otherwise the archive is hashed directly and any error comes from there.
  if (before && before->type == platform::FileType::kFile) {
    if (auto known = stamped_fingerprint(env, config, archive, *before)) return *known;
  }
  auto fingerprint = bundled_payload_fingerprint(env, archive);
  if (!fingerprint) return fingerprint;
  // Remembered only when the archive stood still while it was read.
  auto after = env.target_info(archive);
  // Identity before and after the hash must agree in every field; if the archive was replaced or
  // grew while being read, the fingerprint is still returned but not remembered.
  if (before && after && before->type == platform::FileType::kFile &&
      stamp_of(archive, *before, *fingerprint) == stamp_of(archive, *after, *fingerprint)) {
    // Making the runtime folder or writing the stamp may fail; either is ignored and only means
    // hashing again next time.
    if (env.create_folders(runtime_layout::runtime_dir(config))) {
      (void)env.replace_file(stamp_path(config), stamp_text(stamp_of(archive, *after, *fingerprint)));
    }
  }
  return fingerprint;
}

std::string bundled_payload_id(std::string_view fingerprint) {
  // The same id names the payload folder and is written into the pointer, so sanitising keeps it a
  // single path component.
  std::string id(kBundledPayloadIdPrefix);
  sanitize_path_component(fingerprint, id);
  return id;
}

bool keep_current_payload(platform::Env& env, const config::AppConfig& config, const fs::path& archive) {
  // Without an updater configuration no downloaded payload is kept, and the resource payload wins.
  if (!payload_updater::runtime_update_config(env)) return false;
  auto active = runtime_layout::read_active_payload_version(env, config);
  // An active resource payload is never kept over a resource payload: the new fingerprint decides
  // which bundled one is active.
  if (!active || active->starts_with(kBundledPayloadIdPrefix)) return false;
  fs::path active_dir = runtime_layout::payloads_dir(config) / *active;

  auto version = parse_semver(*active);
  if (!version) return runtime_layout::is_bootable_runtime(env, active_dir);
  auto shell = parse_semver(config::kShellVersion);
  auto order = compare_semver(*version, *shell);
  // For example, active "1.2.0" under shell "1.3.0" compares lower and gives false, so the shell's
  // own payload replaces the older download.
  if (order < 0) return false;
  if (order > 0) return runtime_layout::is_bootable_runtime(env, active_dir);
  // At the same version, a resource archive newer than the downloaded folder means the shell was
  // reinstalled after the download, so the resource payload is taken.
  if (modified_after(env, archive, active_dir)) return false;
  return runtime_layout::is_bootable_runtime(env, active_dir);
}

std::expected<void, archive::ArchiveFailure> unpack_bundled_archive(platform::Env& env, const fs::path& archive,
                                                                    const fs::path& staging) {
  archive::ExtractRules rules;
  rules.read_block_size = kArchiveReadBlockBytes;
  rules.open_failed = [](const std::string& err) { return "Failed to open payload: " + err; };
  rules.start_failed = [](const std::string& err) { return err; };
  rules.next_entry_failed = [](const std::string& err) { return err; };
  // A Parent failure names the folder that could not be created as well as the entry; any other
  // step gives only the entry and the reason.
  rules.write_failed = [](const ArchiveEntry& entry, const WriteFailure& f) {
    if (f.step == WriteFailure::Step::Parent) {
      return "Failed to extract: " + to_utf8_lossy(entry.path) + ": cannot create folder " + shown(f.where) + ": " +
             f.reason;
    }
    return "Failed to extract: " + to_utf8_lossy(entry.path) + ": " + f.reason;
  };
  // Relative link targets that leave the staging folder once resolved are reported through this
  // text by the extractor.
  rules.link_escapes = [](const fs::path& link, const std::string& target) {
    return "Failed to extract: symbolic link " + shown(link) + " points outside the payload folder (" + target + ")";
  };
  // An entry that cannot be placed inside the folder fails the whole
  // extraction rather than being passed over: the payload would lack it, and
  // activating that payload would prune the working one.
  rules.plan = [](const ArchiveEntry& entry) -> EntryPlan {
    auto relative = staged_relative(entry.path);
    if (!relative) {
      return EntryPlan::failure("Failed to extract: " + to_utf8_lossy(entry.path) + ": " +
                                std::string(runtime_layout::kPathMayNotContainDotDot));
    }
    // Entries such as "./" or "/" name the staging folder itself, which already exists.
    if (relative->empty()) return EntryPlan::skip();  // the top folder itself
    switch (entry.type) {
      case ArchiveEntryType::File:
      case ArchiveEntryType::Directory: return EntryPlan::write(*relative);
      case ArchiveEntryType::Symlink:
        if (!entry.link_target) {
          return EntryPlan::failure("Failed to extract: symbolic link " + to_utf8_lossy(entry.path) + " has no target");
        }
        // Absolute targets are refused here, before any resolving; relative ones are judged later
        // by the link_escapes check.
        if (entry.link_target->starts_with('/')) {
          return EntryPlan::failure("Failed to extract: symbolic link " + to_utf8_lossy(entry.path) +
                                    " points outside the payload folder (" + to_utf8_lossy(*entry.link_target) + ")");
        }
        return EntryPlan::write(*relative);
      case ArchiveEntryType::HardLink: {
        // A hard link's target is normalised like an entry path; a ".." step or an empty target,
        // meaning the folder itself, is refused.
        auto linked = staged_relative(entry.link_target.value_or(""));
        if (!linked || linked->empty()) {
          return EntryPlan::failure("Failed to extract: hard link " + to_utf8_lossy(entry.path) +
                                    " points outside the payload folder (" +
                                    to_utf8_lossy(entry.link_target.value_or("")) + ")");
        }
        // The second path is the staged entry the link refers to, so a hard link can only join
        // files inside the staging folder.
        return EntryPlan::write(*relative, *linked);
      }
      default:
        return EntryPlan::failure("Failed to extract: " +
                                  payload_updater::unsupported_entry_text(entry.path, entry.type));
    }
  };
  return archive::extract_archive(env, archive, staging, rules);
}

Status activate_bundled_payload(platform::Env& env, const config::AppConfig& config, std::string_view payload_id,
                                bool keep_current) {
  // Keeping the current payload leaves the pointer untouched and prunes nothing, so the freshly
  // installed folder stays beside the active one.
  if (keep_current) return ok();
  if (auto st = runtime_layout::refuse_linked_runtime_folders(env, config); !st) return st;
  fs::path runtime = runtime_layout::runtime_dir(config);
  if (auto st = env.create_folders(runtime); !st) return fail("Failed to create runtime dir: " + st.error());
  fs::path pointer = runtime_layout::active_payload_version_path(config);
  // A unique temporary file and a rename: another shell activating at the
  // same moment can never leave a torn pointer.
  platform::ReplaceStep failed_step = platform::ReplaceStep::kWrite;
  // failed_step reports which half of the replace failed, choosing between the pointer-write and
  // activation texts.
  if (auto st = env.replace_file(pointer, std::string(payload_id) + "\n", &failed_step); !st) {
    return fail((failed_step == platform::ReplaceStep::kRename ? "Failed to activate bundled payload: "
                                                               : "Failed to write bundled payload pointer: ") +
                st.error());
  }
  // Pruning runs only after the pointer names the new payload; its status becomes the result of
  // the activation.
  return payload_updater::prune_payload_versions(env, config, 0);
}

PrepareStatus install_bundled_payload(platform::Env& env, const shell_events::ShellEvents& events,
                                      const config::AppConfig& config) {
  using shell_events::StartFailureKind;
  // Failures default to kServiceStart; only the extraction loop below sets kRuntimePrepare.
  auto failed = [](std::string text, StartFailureKind kind = StartFailureKind::kServiceStart) {
    return std::unexpected(PrepareFailure{kind, std::move(text)});
  };
  // The staging name depends only on the fingerprint and the process id, so two threads installing
  // the same archive would otherwise remove and overwrite each other's staging folder.
  std::lock_guard serial(g_install_mutex);
  if (auto st = runtime_layout::refuse_linked_runtime_folders(env, config); !st) return failed(st.error());

  auto resources = env.resource_dir();
  if (!resources) return failed("No resource dir: " + resources.error());
  fs::path archive = *resources / runtime_layout::kBundledPayloadArchiveName;
  // A build that ships no archive needs no install, so this is success without events.
  if (!exists(env, archive)) return {};

  auto fingerprint = resource_payload_fingerprint(env, config, archive);
  if (!fingerprint) return failed(fingerprint.error());
  std::string payload_id = bundled_payload_id(*fingerprint);
  fs::path target = runtime_layout::payloads_dir(config) / payload_id;
  if (auto st = runtime_layout::refuse_linked_folder(env, target); !st) return failed(st.error());
  // Decided before anything is unpacked or activated, from the pointer and folders as they were at
  // the start.
  bool keep_current = keep_current_payload(env, config, archive);

  // Both markers are written only after a full extraction, so their presence means the folder is
  // complete and only activation remains.
  if (exists(env, target / kPayloadFingerprintName) && exists(env, target / kPayloadReadyMarkerName)) {
    if (auto st = activate_bundled_payload(env, config, payload_id, keep_current); !st) return failed(st.error());
    return {};
  }

  events.extraction_step(kExtractingPayloadStep, "active");
  // For example, with process id 4321 the name is the staging prefix, the sanitised fingerprint,
  // then "-4321".
  std::string staging_name(kStagingPrefix);
  sanitize_path_component(*fingerprint, staging_name);
  staging_name += "-" + std::to_string(env.process_id());
  fs::path staging = runtime_layout::payloads_dir(config) / staging_name;
  (void)env.remove_tree(staging);
  if (auto st = env.create_folders(staging); !st) {
    return failed("Failed to create bundled payload staging dir: " + st.error());
  }

  // The resource folder is looked up again after staging is made; if it or the archive is gone
  // now, the staging folder is removed before failing.
  resources = env.resource_dir();
  if (!resources) {
    (void)env.remove_tree(staging);
    return failed("No resource dir: " + resources.error());
  }
  archive = *resources / runtime_layout::kBundledPayloadArchiveName;
  if (!exists(env, archive)) {
    (void)env.remove_tree(staging);
    return failed("Payload not found at " + shown(archive));
  }

  PrepareFailure last;
  bool extracted = false;
  // At most two attempts; the second runs only when the first failed on an entry, and starts from
  // a freshly emptied staging folder.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt > 1) {
      write_stderr_line("[bootstrap] extract_payload retry attempt=" + std::to_string(attempt) +
                        " runtime_dir=" + shown(staging));
      (void)env.remove_tree(staging);
      // When the staging folder cannot be recreated, that becomes the last failure with
      // kServiceStart and no second extraction is tried.
      if (auto st = env.create_folders(staging); !st) {
        last =
            PrepareFailure{StartFailureKind::kServiceStart, "Failed to recreate runtime dir for retry: " + st.error()};
        break;
      }
    }
    auto st = unpack_bundled_archive(env, archive, staging);
    if (st) {
      extracted = true;
      break;
    }
    bool retryable = is_entry_failure(st.error().kind);
    // The kind of the last failed attempt is what the caller sees: kRuntimePrepare for entry
    // failures, kServiceStart for unreadable archives.
    last = PrepareFailure{retryable ? StartFailureKind::kRuntimePrepare : StartFailureKind::kServiceStart,
                          std::move(st.error().text)};
    write_stderr_line("[bootstrap] extract_payload_failed attempt=" + std::to_string(attempt) + " runtime_dir=" +
                      shown(staging) + " retryable=" + (retryable ? "true" : "false") + " error=" + last.text);
    if (!retryable) break;
  }
  // On failure only the staging folder is removed; the pointer and every payload folder stay as
  // they were.
  if (!extracted) {
    (void)env.remove_tree(staging);
    return std::unexpected(std::move(last));
  }

  // The fingerprint and ready marker go into staging before the rename, so the target appears
  // complete or not at all.
  if (auto st = env.write_file(staging / kPayloadFingerprintName, *fingerprint + "\n"); !st) {
    return failed("Failed to write payload fingerprint: " + st.error());
  }
  if (auto st = env.write_file(staging / kPayloadReadyMarkerName, "1"); !st) {
    return failed("Failed to write bundled payload ready marker: " + st.error());
  }
  (void)env.remove_tree(target);
  if (auto st = env.rename(staging, target); !st) {
    return failed("Failed to move bundled payload into place: " + st.error());
  }

  if (auto st = activate_bundled_payload(env, config, payload_id, keep_current); !st) return failed(st.error());
  // "done" is sent only after activation succeeds; a failed activation returns with the step left
  // at "active".
  events.extraction_step(kExtractingPayloadStep, "done");
  return {};
}

}  // namespace marrowby::bootstrap
