#include "bootstrap/bundled_payload.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "bootstrap/runtime_layout.h"
#include "config/runtime_locations.h"
#include "payload_updater/archive_engine.h"
#include "payload_updater/archive_extract.h"
#include "payload_updater/payload_paths.h"
#include "payload_updater/pruning.h"
#include "payload_updater/update_config.h"
#include "platform/platform.h"
#include "platform/resources.h"
#include "support/io.h"
#include "support/semver.h"
#include "support/text.h"

namespace marrowby::bootstrap {
namespace {

namespace fs = std::filesystem;
using payload_updater::ArchiveEntry;
using payload_updater::ArchiveEntryType;
using payload_updater::EntryPlan;
using payload_updater::WriteFailure;

constexpr std::size_t kHashBlockBytes = 8192;
constexpr std::size_t kArchiveReadBlockBytes = std::size_t{256} << 10;
constexpr std::string_view kStartupStepEvent = "marrowby://startup-step";

// Installations share one staging folder name per process and archive.
std::mutex g_install_mutex;

std::string shown(const fs::path& p) { return to_utf8_lossy(p.string()); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The id of the running process, for the staging folder's name.
std::string process_id_text() { return std::to_string(platform::current_process_id()); }

void emit_extract_step(const framework::AppHandle& app, std::string_view status) {
  OrderedJson payload = OrderedJson::object();
  payload["step"] = kExtractingPayloadStep;
  payload["status"] = status;
  app.emit(std::string(kStartupStepEvent), payload);
}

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
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(i, end - i);
    i = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return std::nullopt;
    out /= fs::path(std::string(component));
  }
  return out;
}

bool modified_after(const fs::path& a, const fs::path& b, bool& known) {
  std::error_code ea, eb;
  auto ta = fs::last_write_time(a, ea);
  auto tb = fs::last_write_time(b, eb);
  known = !ea && !eb;
  return known && ta > tb;
}

}  // namespace

Result<std::string> bundled_payload_fingerprint(const fs::path& archive) {
  // Close-on-exec: service starts run beside this on other threads.
  std::FILE* f = std::fopen(archive.c_str(), "rbe");
  if (f == nullptr) return fail("Failed to open payload: " + io_error_text(errno));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, &std::fclose);
  std::setvbuf(f, nullptr, _IONBF, 0);

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail("Failed to read payload: SHA-256 is not available");
  }
  std::vector<unsigned char> block(kHashBlockBytes);
  for (;;) {
    std::size_t n = std::fread(block.data(), 1, block.size(), f);
    if (n > 0) EVP_DigestUpdate(ctx.get(), block.data(), n);
    if (n < block.size()) {
      if (std::ferror(f)) return fail("Failed to read payload: " + io_error_text(errno));
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::string bundled_payload_id(std::string_view fingerprint) {
  std::string id(kBundledPayloadIdPrefix);
  sanitize_path_component(fingerprint, id);
  return id;
}

bool keep_current_payload(const config::AppConfig& config, const fs::path& archive) {
  if (!payload_updater::runtime_update_config()) return false;
  auto active = config::read_active_payload_version(config);
  if (!active || active->starts_with(kBundledPayloadIdPrefix)) return false;
  fs::path active_dir = config::payloads_dir(config) / *active;

  auto version = parse_semver(*active);
  if (!version) return is_bootable_runtime(active_dir);
  auto shell = parse_semver(config::kShellVersion);
  auto order = compare_semver(*version, *shell);
  if (order < 0) return false;
  if (order > 0) return is_bootable_runtime(active_dir);
  bool known = false;
  if (modified_after(archive, active_dir, known)) return false;
  return is_bootable_runtime(active_dir);
}

Status unpack_bundled_archive(const fs::path& archive, const fs::path& staging) {
  payload_updater::ExtractRules rules;
  rules.read_block_size = kArchiveReadBlockBytes;
  rules.open_failed = [](const std::string& err) { return "Failed to open payload: " + err; };
  rules.start_failed = [](const std::string& err) { return err; };
  rules.next_entry_failed = [](const std::string& err) { return err; };
  rules.write_failed = [](const ArchiveEntry& entry, const WriteFailure& f) {
    if (f.step == WriteFailure::Step::Parent) {
      return "Failed to extract: " + to_utf8_lossy(entry.path) + ": cannot create folder " + shown(f.where) + ": " +
             f.reason;
    }
    return "Failed to extract: " + to_utf8_lossy(entry.path) + ": " + f.reason;
  };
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
                                std::string(payload_updater::kPathMayNotContainDotDot));
    }
    if (relative->empty()) return EntryPlan::skip();  // the top folder itself
    switch (entry.type) {
      case ArchiveEntryType::File:
      case ArchiveEntryType::Directory:
        return EntryPlan::write(*relative);
      case ArchiveEntryType::Symlink:
        if (!entry.link_target) {
          return EntryPlan::failure("Failed to extract: symbolic link " + to_utf8_lossy(entry.path) +
                                    " has no target");
        }
        if (entry.link_target->starts_with('/')) {
          return EntryPlan::failure("Failed to extract: symbolic link " + to_utf8_lossy(entry.path) +
                                    " points outside the payload folder (" + to_utf8_lossy(*entry.link_target) +
                                    ")");
        }
        return EntryPlan::write(*relative);
      case ArchiveEntryType::HardLink: {
        auto linked = staged_relative(entry.link_target.value_or(""));
        if (!linked || linked->empty()) {
          return EntryPlan::failure("Failed to extract: hard link " + to_utf8_lossy(entry.path) +
                                    " points outside the payload folder (" +
                                    to_utf8_lossy(entry.link_target.value_or("")) + ")");
        }
        return EntryPlan::write(*relative, *linked);
      }
      default:
        return EntryPlan::failure("Failed to extract: " +
                                  payload_updater::unsupported_entry_text(entry.path, entry.type));
    }
  };
  return payload_updater::extract_archive(archive, staging, rules);
}

Status activate_bundled_payload(const config::AppConfig& config, std::string_view payload_id, bool keep_current) {
  if (keep_current) return ok();
  fs::path runtime = config::runtime_dir(config);
  if (auto st = create_dirs(runtime); !st) return fail("Failed to create runtime dir: " + st.error());
  fs::path pointer = config::active_payload_version_path(config);
  // A unique temporary file and a rename: another shell activating at the
  // same moment can never leave a torn pointer.
  if (auto st = write_file_atomic(pointer, std::string(payload_id) + "\n"); !st) {
    return fail("Failed to write bundled payload pointer: " + st.error());
  }
  return payload_updater::prune_payload_versions(config, 0);
}

Status install_bundled_payload(const framework::AppHandle& app, const config::AppConfig& config) {
  std::lock_guard serial(g_install_mutex);

  auto resources = platform::resource_dir();
  if (!resources) return fail("No resource dir: " + resources.error());
  fs::path archive = *resources / config::kBundledPayloadArchiveName;
  std::error_code ec;
  if (!fs::exists(archive, ec)) return ok();

  auto fingerprint = bundled_payload_fingerprint(archive);
  if (!fingerprint) return fail(fingerprint.error());
  std::string payload_id = bundled_payload_id(*fingerprint);
  fs::path target = config::payloads_dir(config) / payload_id;
  bool keep_current = keep_current_payload(config, archive);

  if (fs::exists(target / kPayloadFingerprintName, ec) && fs::exists(target / kPayloadReadyMarkerName, ec)) {
    return activate_bundled_payload(config, payload_id, keep_current);
  }

  emit_extract_step(app, "active");
  std::string staging_name(kStagingPrefix);
  sanitize_path_component(*fingerprint, staging_name);
  staging_name += "-" + process_id_text();
  fs::path staging = config::payloads_dir(config) / staging_name;
  fs::remove_all(staging, ec);
  if (auto st = create_dirs(staging); !st) return fail("Failed to create bundled payload staging dir: " + st.error());

  resources = platform::resource_dir();
  if (!resources) {
    fs::remove_all(staging, ec);
    return fail("No resource dir: " + resources.error());
  }
  archive = *resources / config::kBundledPayloadArchiveName;
  if (!fs::exists(archive, ec)) {
    fs::remove_all(staging, ec);
    return fail("Payload not found at " + shown(archive));
  }

  std::string last_error;
  bool extracted = false;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt > 1) {
      write_stderr_line("[bootstrap] extract_payload retry attempt=" + std::to_string(attempt) +
                        " runtime_dir=" + shown(staging));
      fs::remove_all(staging, ec);
      if (auto st = create_dirs(staging); !st) {
        last_error = "Failed to recreate runtime dir for retry: " + st.error();
        break;
      }
    }
    auto st = unpack_bundled_archive(archive, staging);
    if (st) {
      extracted = true;
      break;
    }
    last_error = st.error();
    std::string lowered = lower_ascii(last_error);
    bool retryable = lowered.find("failed to extract") != std::string::npos ||
                     lowered.find("failed to unpack") != std::string::npos;
    write_stderr_line("[bootstrap] extract_payload_failed attempt=" + std::to_string(attempt) +
                      " runtime_dir=" + shown(staging) + " retryable=" + (retryable ? "true" : "false") +
                      " error=" + last_error);
    if (!retryable) break;
  }
  if (!extracted) {
    fs::remove_all(staging, ec);
    return fail(last_error);
  }

  if (auto st = write_file(staging / kPayloadFingerprintName, *fingerprint + "\n"); !st) {
    return fail("Failed to write payload fingerprint: " + st.error());
  }
  if (auto st = write_file(staging / kPayloadReadyMarkerName, "1"); !st) {
    return fail("Failed to write bundled payload ready marker: " + st.error());
  }
  fs::remove_all(target, ec);
  fs::rename(staging, target, ec);
  if (ec) return fail("Failed to move bundled payload into place: " + io_error_text(ec));

  if (auto st = activate_bundled_payload(config, payload_id, keep_current); !st) return st;
  emit_extract_step(app, "done");
  return ok();
}

}  // namespace marrowby::bootstrap
