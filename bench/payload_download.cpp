// payload_download: the runtime updater's downloads and whole update against
// the usual command-line tools, on a payload of about 500 MB (plain files
// and a chunked package) served by the payload server stand-in on loopback.
//
//   payload_download [--size-mb N] [--work DIR] [--rounds R]
//
// The first two figures set the updater against the tools doing the same
// work, the two sides alternating over R rounds (default 3), each into fresh
// folders; each prints updater / tools per round (min / median / max).
// Figures printed:
//  1. download and verify: every file and chunk fetched and its digest
//     checked, by the updater (download_payload_file, fetch_package_chunk)
//     against one curl run fetching the same items plus openssl dgst -sha256
//     over them;
//  2. whole update: apply_payload_manifest (download, verify, assemble,
//     extract, activate) twice, the plain files as one payload version (file
//     mode) and the package as the next (package mode: every file from the
//     archive), against curl fetching the files and the package archive plus
//     tar -xzf of the archive, one after the other. The two sides do the
//     same work (the same bytes fetched, the same archive unpacked); the
//     updater also checks every digest, makes the result durable and, being
//     two updates, starts twice and fetches the manifest twice. Beside it,
//     the package-mode update alone against curl fetching just the archive
//     plus tar -xzf: the like-for-like figure for unpacking a package;
//  3. resume: one item cut at half its length, fetched again: the bytes
//     served twice (beyond what was missing) must be 0;
//  4. peak memory of the updater's process (its maximum resident set, the
//     largest of the rounds) for the whole payload and for a tenth of it.
// The updater's runs happen in child processes (this program started again
// with a hidden subcommand), so that their memory is theirs alone. Not a
// test: it judges nothing; the goals are in the closing note of the work.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench_compare.h"
#include "config/app_config.h"
#include "http/http_client.h"
#include "payload_updater/download.h"
#include "payload_updater/manifest.h"
#include "payload_updater/staging.h"
#include "payload_updater/update_client.h"
#include "platform/env.h"
#include "shell_events/shell_events.h"
#include "testkit/payload_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace marrowby;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kChunkBytes = 16 * kMiB;

// Bytes that look like a payload's: runs of random bytes (compiled code,
// packed data) between runs of repeated text (sources, metadata).
void write_payload_file(const fs::path& file, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::string piece(256 * 1024, '\0');
  const std::string text = "def handler(request):\n    return respond(request, status=200)\n";
  std::uint64_t written = 0;
  while (written < size) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - written));
    if ((written / piece.size()) % 4 == 3) {
      for (std::size_t i = 0; i < n; ++i) piece[i] = text[i % text.size()];
    } else {
      for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t v = rng();
        for (std::size_t j = 0; j < 8 && i + j < n; ++j) piece[i + j] = static_cast<char>(v >> (8 * j));
      }
    }
    out.write(piece.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

void write_tar_gz(const fs::path& root, const std::vector<std::string>& names, const fs::path& archive) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_open_filename(a, archive.c_str());
  std::vector<char> buffer(1 << 20);
  for (const auto& name : names) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(fs::file_size(root / name)));
    archive_write_header(a, e);
    std::ifstream in(root / name, std::ios::binary);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      if (in.gcount() > 0) archive_write_data(a, buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

struct Run {
  double seconds = 0;
  int exit_code = -1;
  long max_rss_kib = 0;
};

// Runs a program to its end (standard output and error to `log`).
Run run(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  auto start = Clock::now();
  pid_t pid = 0;
  Run r;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return r;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.max_rss_kib = usage.ru_maxrss;
  return r;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// ---- The child's side ------------------------------------------------------

Result<payload_updater::PayloadManifest> fetch_manifest(const payload_updater::RuntimeUpdateClient& client,
                                                        const std::string& url, const std::string& key) {
  auto answer = http::send(client.get(url));
  if (!answer) return fail(answer.error());
  return payload_updater::verify_signed_manifest(answer->body, key);
}

// --download-only URL KEY OUT: every file and chunk downloaded and verified.
int child_download(const std::string& url, const std::string& key, const fs::path& out) {
  platform::PosixEnv env;
  auto client = payload_updater::build_runtime_update_client(std::chrono::seconds(600)).value();
  auto manifest = fetch_manifest(client, url, key);
  if (!manifest) {
    std::cerr << manifest.error() << "\n";
    return 3;
  }
  for (const auto& f : manifest->files) {
    if (f.url.empty()) continue;
    auto artifact = payload_updater::artifact_from_file(f);
    fs::path target = out / "files" / f.path;
    if (auto st = payload_updater::download_payload_file(env, client, artifact, target); !st) {
      std::cerr << st.error() << "\n";
      return 3;
    }
    if (auto st = payload_updater::verify_downloaded_artifact(env, target, artifact); !st) {
      std::cerr << st.error() << "\n";
      return 3;
    }
  }
  std::vector<std::string> downloaded;
  for (const auto& p : manifest->packages) {
    for (const auto& c : p.chunks) {
      auto got =
          payload_updater::fetch_package_chunk(env, out / "chunks", c, client, downloaded, shell_events::ShellEvents());
      if (!got) {
        std::cerr << got.error() << "\n";
        return 3;
      }
    }
  }
  return 0;
}

// --update URL KEY HOME: the whole update into a data root.
int child_update(const std::string& url, const std::string& key, const fs::path& home) {
  platform::PosixEnv env;
  auto client = payload_updater::build_runtime_update_client(std::chrono::seconds(600)).value();
  auto manifest = fetch_manifest(client, url, key);
  if (!manifest) {
    std::cerr << manifest.error() << "\n";
    return 3;
  }
  config::AppConfig config;
  config.reelhall_home = home;
  auto applied =
      payload_updater::apply_payload_manifest(env, config, *manifest, 1, client, shell_events::ShellEvents());
  if (!applied) {
    std::cerr << applied.error() << "\n";
    return 3;
  }
  return 0;
}

// --fetch URL SIZE SHA TARGET: one item through download_payload_file.
int child_fetch(const std::string& url, std::uint64_t size, const std::string& sha, const fs::path& target) {
  platform::PosixEnv env;
  auto client = payload_updater::build_runtime_update_client(std::chrono::seconds(600)).value();
  payload_updater::DownloadArtifact artifact{"item", sha, url, size};
  auto st = payload_updater::download_payload_file(env, client, artifact, target);
  if (!st) {
    std::cerr << st.error() << "\n";
    return 3;
  }
  return 0;
}

// ---- The parent's side -----------------------------------------------------

struct Payload {
  testkit::TestManifest manifest;  // files and the package: what the download figures fetch
  // The same payload as two updates: the plain files (file mode), then the
  // package (package mode, every file of it from the archive).
  testkit::TestManifest files_update;
  testkit::TestManifest package_update;
  std::vector<std::pair<std::string, std::string>> plain;  // URL, name for curl
  std::string archive_url;
  std::uint64_t bytes = 0;  // what a full download moves
};

Payload build_payload(testkit::PayloadServer& server, const fs::path& source, const std::string& version,
                      const std::string& package_version, std::uint64_t total_bytes) {
  Payload p;
  p.manifest.payload_version = version;
  // Two fifths in plain files of a few MiB, the rest in one package.
  const std::uint64_t plain_total = total_bytes * 2 / 5;
  const std::uint64_t file_size = 4 * kMiB;
  std::uint64_t seed = 1;
  for (std::uint64_t done = 0, i = 0; done < plain_total; done += file_size, ++i) {
    std::string name = "lib/plain-" + std::to_string(i) + ".bin";
    write_payload_file(source / "files" / name, std::min(file_size, plain_total - done), seed++);
    p.manifest.files.push_back(server.add_file_from_disk(version, name, source / "files" / name));
    p.plain.emplace_back(p.manifest.files.back().url, "plain-" + std::to_string(i));
  }
  std::vector<std::string> names;
  const std::uint64_t package_total = total_bytes - plain_total;
  for (std::uint64_t done = 0, i = 0; done < package_total; ++i) {
    std::uint64_t size = (i % 10 == 0) ? 8 * kMiB : 96 * 1024;  // many small files and some large ones
    size = std::min(size, package_total - done);
    std::string name = "workspace/pkg/m" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dat";
    write_payload_file(source / "package" / name, size, seed++);
    names.push_back(name);
    done += size;
  }
  fs::path archive = source / "core.tar.gz";
  write_tar_gz(source / "package", names, archive);
  p.files_update = p.manifest;
  p.manifest.packages.push_back(server.add_package_from_disk(version, "core", "core.tar.gz", archive, kChunkBytes));
  p.package_update.payload_version = package_version;
  p.package_update.packages = p.manifest.packages;
  for (const auto& name : names) {
    testkit::TestManifestFile f;
    f.path = name;
    f.sha256 = testkit::file_sha256_hex(source / "package" / name);
    f.size_bytes = fs::file_size(source / "package" / name);
    p.manifest.files.push_back(f);
    p.package_update.files.push_back(f);
  }
  p.archive_url = server.url("/whole/" + version + "/core.tar.gz");
  server.put_file("/whole/" + version + "/core.tar.gz", archive);
  for (const auto& f : p.manifest.files) p.bytes += f.url.empty() ? 0 : f.size_bytes;
  p.bytes += fs::file_size(archive);
  server.publish(p.manifest);
  return p;
}

double mb_per_s(std::uint64_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--download-only" && args.size() == 4) {
    return child_download(args[1], args[2], args[3]);
  }
  if (!args.empty() && args[0] == "--update" && args.size() == 4) return child_update(args[1], args[2], args[3]);
  if (!args.empty() && args[0] == "--fetch" && args.size() == 5) {
    return child_fetch(args[1], std::stoull(args[2]), args[3], args[4]);
  }

  std::uint64_t size_mb = 500;
  fs::path work;
  int rounds = 3;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--size-mb") size_mb = std::stoull(args[i + 1]);
    else if (args[i] == "--work") work = args[i + 1];
    else if (args[i] == "--rounds") rounds = std::max(1, std::stoi(args[i + 1]));
  }
  if (work.empty()) work = fs::temp_directory_path() / ("payload_download." + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path log = work / "runs.log";

  testkit::PayloadServer server;
  std::cout << "Preparing a payload of " << size_mb << " MB in " << work << " ..." << std::endl;
  Payload big = build_payload(server, work / "src-big", "2.0.0", "2.1.0", size_mb * 1000 * 1000);
  Payload small = build_payload(server, work / "src-small", "1.0.0", "1.1.0", size_mb * 1000 * 1000 / 10);
  // The manifest served is the last one published.
  server.publish(big.manifest);
  const std::string url = server.manifest_url();
  const std::string key = server.key().public_key_base64();
  std::cout << "Payload: " << big.manifest.files.size() << " files, " << big.manifest.packages[0].chunks.size()
            << " chunks, " << big.bytes / 1e6 << " MB to download" << std::endl;
  std::uint64_t item_bytes =
      big.bytes - fs::file_size(work / "src-big" / "core.tar.gz") + big.manifest.packages[0].archive_size_bytes;

  // A run that fails is kept in the figures' place as a failure.
  bool failed = false;
  auto expect_ok = [&](const Run& r) {
    failed = failed || r.exit_code != 0;
    return r;
  };

  // 1. Download and verify.
  bench::Samples download;
  long download_rss = 0;
  bench::alternate(
      rounds,
      [&](int) {
        server.publish(big.manifest);
        const Run ours = expect_ok(run({self, "--download-only", url, key, (work / "dl-ours").string()}, log));
        download.shell.push_back(ours.seconds);
        download_rss = std::max(download_rss, ours.max_rss_kib);
        fs::remove_all(work / "dl-ours");
      },
      [&](int) {
        std::string curl_cmd = "curl -sS --fail";
        std::string digest_cmd = "openssl dgst -sha256";
        fs::create_directories(work / "dl-curl");
        for (const auto& f : big.manifest.files) {
          if (f.url.empty()) continue;
          std::string out = (work / "dl-curl" / fs::path(f.path).filename()).string();
          curl_cmd += " -o " + shell_quote(out) + " " + shell_quote(f.url);
          digest_cmd += " " + shell_quote(out);
        }
        for (const auto& c : big.manifest.packages[0].chunks) {
          std::string out = (work / "dl-curl" / ("chunk-" + std::to_string(c.index))).string();
          curl_cmd += " -o " + shell_quote(out) + " " + shell_quote(c.url);
          digest_cmd += " " + shell_quote(out);
        }
        digest_cmd += " > /dev/null";
        download.anchor.push_back(expect_ok(run({"sh", "-c", curl_cmd + " && " + digest_cmd}, log)).seconds);
        fs::remove_all(work / "dl-curl");
      });

  // 2. Whole update: the plain files, then the package, into a fresh data
  // root; against curl fetching the same and tar unpacking the archive.
  bench::Samples update, package_update;
  long update_rss = 0;
  bench::alternate(
      rounds,
      [&](int) {
        server.publish(big.files_update);
        const Run files = expect_ok(run({self, "--update", url, key, (work / "home").string()}, log));
        server.publish(big.package_update);
        const Run package = expect_ok(run({self, "--update", url, key, (work / "home").string()}, log));
        update.shell.push_back(files.seconds + package.seconds);
        package_update.shell.push_back(package.seconds);
        update_rss = std::max({update_rss, files.max_rss_kib, package.max_rss_kib});
        fs::remove_all(work / "home");
      },
      [&](int) {
        std::string baseline = "curl -sS --fail";
        fs::create_directories(work / "baseline/extract");
        for (const auto& f : big.manifest.files) {
          if (f.url.empty()) continue;
          baseline += " -o " + shell_quote((work / "baseline" / fs::path(f.path).filename()).string()) + " " +
                      shell_quote(f.url);
        }
        baseline += " -o " + shell_quote((work / "baseline/core.tar.gz").string()) + " " + shell_quote(big.archive_url);
        baseline += " && tar -xzf " + shell_quote((work / "baseline/core.tar.gz").string()) + " -C " +
                    shell_quote((work / "baseline/extract").string());
        update.anchor.push_back(expect_ok(run({"sh", "-c", baseline}, log)).seconds);
        fs::remove_all(work / "baseline");
        fs::create_directories(work / "baseline-package/extract");
        const std::string package_archive = (work / "baseline-package/core.tar.gz").string();
        package_update.anchor.push_back(
            expect_ok(run({"sh", "-c",
                           "curl -sS --fail -o " + shell_quote(package_archive) + " " + shell_quote(big.archive_url) +
                               " && tar -xzf " + shell_quote(package_archive) + " -C " +
                               shell_quote((work / "baseline-package/extract").string())},
                          log))
                .seconds);
        fs::remove_all(work / "baseline-package");
      });

  // 3. Resume after a cut at half the length.
  const auto& item = big.manifest.files.front();
  const std::string item_path = item.url.substr(server.base_url().size());
  server.clear_requests();
  server.add_fault(item_path, testkit::Fault::cut_after(item.size_bytes / 2));
  fs::path resumed = work / "resume" / "item";
  Run cut = run({self, "--fetch", item.url, std::to_string(item.size_bytes), item.sha256, resumed.string()}, log);
  Run again = run({self, "--fetch", item.url, std::to_string(item.size_bytes), item.sha256, resumed.string()}, log);
  server.wait_until_idle();
  std::uint64_t served = 0;
  for (const auto& r : server.requests_for(item_path)) served += r.body_bytes_sent;
  const bool intact = fs::exists(resumed) && testkit::file_sha256_hex(resumed) == item.sha256;

  // 4. Memory for a tenth of the payload.
  server.publish(small.manifest);
  Run small_download = expect_ok(run({self, "--download-only", url, key, (work / "dl-small").string()}, log));
  server.publish(small.files_update);
  Run small_update = expect_ok(run({self, "--update", url, key, (work / "home-small").string()}, log));
  server.publish(small.package_update);
  Run small_package = expect_ok(run({self, "--update", url, key, (work / "home-small").string()}, log));
  small_update.max_rss_kib = std::max(small_update.max_rss_kib, small_package.max_rss_kib);

  std::printf("\n== payload_download (%llu MB payload, %zu files, %zu chunks of %llu MiB, %d rounds)\n",
              static_cast<unsigned long long>(size_mb), big.manifest.files.size(),
              big.manifest.packages[0].chunks.size(), static_cast<unsigned long long>(kChunkBytes / kMiB), rounds);
  bench::print_comparison("download+verify", download, "shell", "curl+openssl", "s");
  const double shell_download = bench::spread_of(download.shell).median;
  const double tools_download = bench::spread_of(download.anchor).median;
  std::printf("    medians: shell %.0f MB/s, curl+openssl %.0f MB/s\n", mb_per_s(item_bytes, shell_download),
              mb_per_s(item_bytes, tools_download));
  bench::print_comparison("whole update", update, "shell", "curl+tar", "s");
  bench::print_comparison("package update", package_update, "shell", "curl+tar", "s");
  std::printf(
      "resume: cut run exit %d, resumed run exit %d, item %llu bytes, served %llu bytes, "
      "fetched again %lld bytes, content %s\n",
      cut.exit_code, again.exit_code, static_cast<unsigned long long>(item.size_bytes),
      static_cast<unsigned long long>(served), static_cast<long long>(served) - static_cast<long long>(item.size_bytes),
      intact ? "intact" : "WRONG");
  std::printf("peak memory: download %.1f MiB (tenth: %.1f MiB), update %.1f MiB (tenth: %.1f MiB)\n",
              download_rss / 1024.0, small_download.max_rss_kib / 1024.0, update_rss / 1024.0,
              small_update.max_rss_kib / 1024.0);
  server.stop();
  if (failed || again.exit_code != 0 || !intact) {
    // The runs' output stays for a look.
    std::printf("a run failed: its output is in %s\n", log.c_str());
    return 1;
  }
  fs::remove_all(work);
  return 0;
}
