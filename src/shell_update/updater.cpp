/*
 * Checks the release endpoint for a newer shell and carries out an update: key and signature are
 * read first, then the archive is streamed into a temporary file, verified, and unpacked under
 * confined rules into the staging folder that install_version supplies. download_archive enforces
 * its size, time and stall bounds through HTTP stream callbacks that share a byte count and a
 * failure reason with it. Temporary file names carry the owning process id, so
 * remove_stale_downloads can tell abandoned files from ones still being written.
 */
#include "shell_update/updater.h"

#include <algorithm>
#include <charconv>

#include "archive/archive_engine.h"
#include "http/http_client.h"
#include "shell_update/endpoint.h"
#include "shell_update/minisign.h"
#include "support/semver.h"

namespace marrowby::shell_update {
namespace {

namespace fs = std::filesystem;

// Bounds the connection phase; both requests take the smaller of this and their overall limit, so
// a 5 s check still connects within 5 s.
constexpr std::chrono::milliseconds kConnectTimeout{10'000};

std::unexpected<std::string> download_failed(std::string_view why) {
  return fail(failed_to("download the update", why));
}

// The whole header must be one unsigned decimal that fits 64 bits; "12abc" or an overflowing value
// yields nothing, which leaves the download bounded only by max_bytes.
std::optional<std::uint64_t> content_length(const http::Headers& headers) {
  auto text = http::find_header(headers, "Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

std::string_view type_name(archive::ArchiveEntryType type) {
  switch (type) {
    case archive::ArchiveEntryType::HardLink: return "hard link";
    case archive::ArchiveEntryType::CharDevice: return "character device";
    case archive::ArchiveEntryType::BlockDevice: return "block device";
    case archive::ArchiveEntryType::Fifo: return "fifo";
    default: return "special file";
  }
}

// The entry's path below the staging folder: relative, no ".." anywhere, a
// leading "./" dropped. Empty for the archive's own root entry.
std::optional<fs::path> inside_path(std::string_view entry_path) {
  // Example: "././bin/x" becomes "bin/x", and "./" becomes empty, which marks the root entry that
  // the plan skips.
  std::string_view p = entry_path;
  while (p.starts_with("./")) p.remove_prefix(2);
  if (p == "." || p.empty()) return fs::path();
  fs::path path(p);
  if (path.is_absolute()) return std::nullopt;
  fs::path clean;
  // Any ".." part is refused, even in "bin/../x", which would stay inside; empty parts from a
  // trailing slash and "." parts are dropped.
  for (const auto& part : path) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    clean /= part;
  }
  return clean;
}

// The process id lets remove_stale_downloads find the owner; the nanoseconds keep two downloads by
// one process apart, and kCreateNew refuses any clash.
fs::path private_download_path(platform::Env& env) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(env.wall_now().time_since_epoch()).count();
  return env.temp_dir() / (std::string(kDownloadFilePrefix) + std::to_string(env.process_id()) + "-" +
                           std::to_string(nanos) + std::string(kDownloadFileSuffix));
}

// The process id in a download file's name; nothing for any other name.
std::optional<std::uint32_t> download_file_owner(std::string_view name) {
  // Example: "marrowby-shell-update-4242-123.tar.gz" leaves "4242-123" and gives owner 4242; a
  // missing or trailing dash, non-digit nanoseconds, or a pid that is not a whole uint32 decimal
  // yields nothing.
  if (!name.starts_with(kDownloadFilePrefix) || !name.ends_with(kDownloadFileSuffix)) return std::nullopt;
  name.remove_prefix(kDownloadFilePrefix.size());
  name.remove_suffix(kDownloadFileSuffix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
  const std::string_view pid = name.substr(0, dash);
  const std::string_view nanos = name.substr(dash + 1);
  if (nanos.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t owner = 0;
  auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), owner);
  if (pid.empty() || error != std::errc() || end != pid.data() + pid.size()) return std::nullopt;
  return owner;
}

}  // namespace

Result<std::optional<Release>> check_for_update(const Settings& settings,
                                                std::optional<std::chrono::milliseconds> timeout) {
  // Parsed before any request, so a bad setting fails without network use and *running is valid
  // below.
  auto running = parse_semver(settings.current_version);
  if (!running)
    return fail(failed_to("check for shell updates",
                          "the running version " + settings.current_version + " is not a semantic version"));
  EndpointValues values;
  values.current_version = settings.current_version;
  auto url = endpoint_url(settings.endpoint_template, values);
  if (!url) return fail(url.error());

  const auto limit = timeout.value_or(kDefaultCheckTimeout);
  http::Request request = http::Request::get(*url);
  request.header("Accept", "application/json");
  request.timeouts(std::min(limit, kConnectTimeout), limit);
  request.address_rule = http::AddressRule::kHttpsOrLoopbackHttp;
  request.follow_redirects = true;
  // 1 << 20 bytes, that is 1 MiB, caps the release document.
  request.max_body_bytes = 1 << 20;
  auto answer = http::send(request);
  if (!answer) return fail(failed_to("check for shell updates", answer.error()));
  if (answer->status == 204) return std::optional<Release>();
  if (!answer->success())
    return fail(std::string(kInvalidReleaseJson) + ": HTTP status " + std::to_string(answer->status));

  auto release = parse_release(answer->body, platform_key());
  if (!release) return fail(release.error());
  // The dereference relies on parse_release having accepted the version as semantic; an equal
  // version compares as 0, so a running 0.3.0 against a release 0.3.0 answers nothing.
  if (compare_semver_precedence(*parse_semver(release->version), *running) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

Result<std::uint64_t> download_archive(platform::Env& env, const std::string& url, const fs::path& target,
                                       const ProgressSink& sink, std::stop_token stop, const DownloadLimits& limits) {
  // kCreateNew fails when target already exists, so an existing file is never overwritten or
  // appended to.
  auto file = env.open_for_writing(target, platform::WriteMode::kCreateNew, 0600);
  if (!file) return download_failed(failed_to("create " + target.string(), file.error()));

  http::Request request = http::Request::get(url);
  request.timeouts(std::min(kConnectTimeout, limits.time_limit), limits.time_limit);
  request.stall_timeout = limits.stall_timeout;
  request.address_rule = http::AddressRule::kHttpsOrLoopbackHttp;
  request.follow_redirects = true;

  // The callbacks set reason before returning false; below, a non-empty reason is reported instead
  // of the transfer's own error.
  std::string reason;
  std::optional<std::uint64_t> expected;
  std::uint64_t received = 0;
  http::StreamCallbacks callbacks;
  callbacks.abort_reason = &reason;
  // A non-2xx status, or an announced length above max_bytes, ends the transfer before any body
  // byte is written; started is called only once both checks pass.
  callbacks.on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status >= 300) {
      reason = "HTTP status " + std::to_string(head.status);
      return false;
    }
    expected = content_length(head.headers);
    if (expected && *expected > limits.max_bytes) {
      reason = "the archive is larger than " + std::to_string(limits.max_bytes) + " bytes";
      return false;
    }
    if (sink.started) sink.started(expected);
    return true;
  };
  callbacks.on_data = [&](std::string_view piece) {
    // Stop is polled once per piece, so a request takes effect when the next piece arrives.
    if (stop.stop_requested()) {
      reason = "stopped";
      return false;
    }
    // Because expected never exceeds max_bytes and received never exceeds cap, the subtraction
    // cannot wrap. Example: with expected 1000 and received 900, a 200-byte piece exceeds the 100
    // left and is refused unwritten.
    const std::uint64_t cap = expected.value_or(limits.max_bytes);
    if (piece.size() > cap - received) {
      reason = expected ? "the archive is longer than the " + std::to_string(*expected) + " bytes its answer announced"
                        : "the archive is larger than " + std::to_string(limits.max_bytes) + " bytes";
      return false;
    }
    if (auto written = (*file)->append(piece); !written) {
      reason = failed_to("write " + target.string(), written.error());
      return false;
    }
    received += piece.size();
    if (sink.progress) sink.progress(piece.size());
    return true;
  };
  auto answer = http::stream(request, callbacks);
  // The file is closed on every path before any return; a transfer error takes precedence over a
  // close error.
  auto closed = (*file)->close();
  if (!answer) return download_failed(reason.empty() ? answer.error() : reason);
  if (!closed) return download_failed(failed_to("write " + target.string(), closed.error()));
  // A body that ends early, say 900 of an announced 1000 bytes, fails here; without a
  // Content-Length, any length up to max_bytes is accepted.
  if (expected && received != *expected)
    return download_failed("the archive ended after " + std::to_string(received) + " of " + std::to_string(*expected) +
                           " bytes");
  if (sink.finished) sink.finished();
  return received;
}

Status extract_release_archive(platform::Env& env, const fs::path& archive_path, const fs::path& staging) {
  archive::ExtractRules rules;
  // Decides per entry: a path that leaves staging, or a type other than file, folder or link,
  // fails the whole extraction; link targets are judged separately through link_escapes.
  rules.plan = [](const archive::ArchiveEntry& entry) {
    auto relative = inside_path(entry.path);
    if (!relative)
      return archive::EntryPlan::failure(
          failed_to("install the update", "the archive entry " + entry.path + " leaves the staging folder"));
    if (relative->empty()) return archive::EntryPlan::skip();
    switch (entry.type) {
      case archive::ArchiveEntryType::File:
      case archive::ArchiveEntryType::Directory:
      case archive::ArchiveEntryType::Symlink: return archive::EntryPlan::write(*relative);
      default:
        return archive::EntryPlan::failure(
            failed_to("install the update", "the archive entry " + entry.path + " is a " +
                                                std::string(type_name(entry.type)) + ", which an update may not hold"));
    }
  };
  rules.open_failed = [](const std::string& e) { return failed_to("open the update archive", e); };
  rules.start_failed = [](const std::string& e) { return failed_to("read the update archive", e); };
  rules.next_entry_failed = [](const std::string& e) { return failed_to("read the update archive", e); };
  rules.write_failed = [](const archive::ArchiveEntry& entry, const archive::WriteFailure& w) {
    return failed_to("extract " + entry.path, w.reason);
  };
  rules.link_escapes = [](const fs::path& link, const std::string& target) {
    return failed_to("install the update",
                     "the archive entry " + link.string() + " -> " + target + " leaves the staging folder");
  };
  auto done = archive::extract_archive(env, archive_path, staging, rules);
  if (!done) return fail(done.error().text);
  return ok();
}

void remove_stale_downloads(platform::Env& env) {
  const fs::path folder = env.temp_dir();
  // A folder that cannot be listed is skipped silently and each removal's failure is ignored, so
  // cleanup never fails an update.
  auto entries = env.list_folder(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.type != platform::FileType::kFile) continue;
    auto owner = download_file_owner(entry.name);
    // A file whose owner still runs is kept, since that update may still be writing it.
    if (!owner || env.process_running(*owner)) continue;
    (void)env.remove(folder / entry.name);
  }
}

Result<platform::InstalledVersion> download_and_install(platform::Env& env, const Settings& settings,
                                                        const Release& release, const InstallPlace& place,
                                                        const ProgressSink& sink, std::stop_token stop,
                                                        const DownloadLimits& limits) {
  // Key and signature are parsed and their key ids compared before any transfer, so a mismatched
  // release costs no download.
  auto key = parse_public_key_setting(settings.pubkey);
  if (!key) return fail(key.error());
  auto signature = parse_signature_setting(release.signature);
  if (!signature) return fail(signature.error());
  if (auto same = check_key_id(*signature, *key); !same) return fail(same.error());

  // An update killed while it downloaded left its file; nobody else will
  // remove it, and an archive can be hundreds of MiB.
  remove_stale_downloads(env);
  const fs::path download = private_download_path(env);
  // Its destructor removes the download on every return below, whether it failed or not; it holds
  // references, so env and download, declared before it, must outlive it.
  struct RemoveDownload {
    platform::Env& env;
    const fs::path& path;
    ~RemoveDownload() { (void)env.remove(path); }
  } remove_download{env, download};

  auto fetched = download_archive(env, release.url, download, sink, stop, limits);
  if (!fetched) return fail(fetched.error());
  // Verification comes before install_version, so an archive whose signature fails is never
  // unpacked.
  if (auto verified = verify_file(env, download, *signature, *key); !verified) return fail(verified.error());
  // install_version picks the staging folder and passes it to the callback, which unpacks the
  // verified download into it; also_keep is passed on unchanged.
  return platform::install_version(
      env, place.versions_root, release.version,
      [&](const fs::path& staging) { return extract_release_archive(env, download, staging); }, place.also_keep);
}

}  // namespace marrowby::shell_update
