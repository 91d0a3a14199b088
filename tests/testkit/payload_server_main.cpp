// payload_server: the payload server stand-in as a program of its own, for
// tests that drive the shell from outside (the end-to-end tests) and for the
// benchmark, which must not count the server in the shell's memory.
//
//   payload_server --payload-dir DIR --version V [--package-chunk-bytes N]
//                  [--min-shell-version V]
//
// Serves DIR as payload V under a key made at start: in file mode every
// regular file below DIR is a manifest file (mode_unix: its permission bits
// & 0755); with --package-chunk-bytes the files are packed into one gzip tar
// package "core" cut into chunks of N bytes, and listed without URLs. Once it
// listens it prints one line of JSON to standard output:
//   {"base_url":"...","manifest_url":"...","public_key":"..."}
// (base_url is what MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL is set to,
// public_key what MARROWBY_RUNTIME_UPDATE_PUBLIC_KEY is set to), then serves
// until its standard input closes or it receives SIGTERM or SIGINT.
#include <archive.h>
#include <archive_entry.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/payload_server.h"

namespace {

namespace fs = std::filesystem;
using marrowby::testkit::PayloadServer;
using marrowby::testkit::TestManifest;
using marrowby::testkit::TestManifestFile;

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "payload_server: " << why << "\n"
            << "usage: payload_server --payload-dir DIR --version V [--package-chunk-bytes N] "
               "[--min-shell-version V]\n";
  std::exit(2);
}

// Regular files below `root`, as relative paths with '/' between components,
// sorted so that the manifest and the package are reproducible.
std::vector<std::string> regular_files(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    if (!it->is_symlink(ec) && it->is_regular_file(ec)) {
      out.push_back(fs::relative(it->path(), root).generic_string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const fs::path& file) {
  return static_cast<unsigned>(fs::status(file).permissions() & fs::perms::mask) & 0755u;
}

// A gzip tar of the files (regular entries only, permission bits & 0755, no
// folder entries, no global headers).
void write_package(const fs::path& root, const std::vector<std::string>& files, const fs::path& archive) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  if (archive_write_open_filename(a, archive.c_str()) != ARCHIVE_OK) {
    usage(std::string("cannot write the package: ") + archive_error_string(a));
  }
  std::vector<char> buffer(1 << 20);
  for (const auto& name : files) {
    fs::path file = root / name;
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, mode_of(file));
    archive_entry_set_size(e, static_cast<la_int64_t>(fs::file_size(file)));
    archive_entry_set_mtime(e, 1767225600, 0);
    if (archive_write_header(a, e) != ARCHIVE_OK) usage(std::string("cannot pack ") + name);
    std::ifstream in(file, std::ios::binary);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      if (in.gcount() > 0) archive_write_data(a, buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path payload_dir;
  std::string version;
  std::string min_shell = "0.1.0";
  std::uint64_t chunk_bytes = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--payload-dir") {
      payload_dir = value();
    } else if (arg == "--version") {
      version = value();
    } else if (arg == "--min-shell-version") {
      min_shell = value();
    } else if (arg == "--package-chunk-bytes") {
      chunk_bytes = std::stoull(value());
      if (chunk_bytes == 0) usage("--package-chunk-bytes must be positive");
    } else {
      usage("unknown argument " + arg);
    }
  }
  if (payload_dir.empty() || version.empty()) usage("--payload-dir and --version are required");
  if (!fs::is_directory(payload_dir)) usage(payload_dir.string() + " is not a folder");

  // The signals that end the program are taken by the main thread alone.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  PayloadServer server;
  TestManifest manifest;
  manifest.payload_version = version;
  manifest.min_shell_version = min_shell;
  const auto files = regular_files(payload_dir);
  fs::path package_dir;
  if (chunk_bytes == 0) {
    for (const auto& name : files) {
      manifest.files.push_back(
          server.add_file_from_disk(version, name, payload_dir / name, mode_of(payload_dir / name)));
    }
  } else {
    package_dir = fs::temp_directory_path() / ("payload_server." + std::to_string(::getpid()));
    fs::create_directories(package_dir);
    fs::path archive = package_dir / "core.tar.gz";
    write_package(payload_dir, files, archive);
    manifest.packages.push_back(server.add_package_from_disk(version, "core", "core.tar.gz", archive, chunk_bytes));
    for (const auto& name : files) {
      TestManifestFile f;
      f.path = name;
      f.sha256 = marrowby::testkit::file_sha256_hex(payload_dir / name);
      f.size_bytes = fs::file_size(payload_dir / name);
      f.mode_unix = mode_of(payload_dir / name);
      manifest.files.push_back(std::move(f));
    }
  }
  server.publish(manifest);

  nlohmann::ordered_json line;
  line["base_url"] = server.manifest_base_url();
  line["manifest_url"] = server.manifest_url();
  line["public_key"] = server.key().public_key_base64();
  std::cout << line.dump() << std::endl;

  pthread_t main_thread = pthread_self();
  std::thread stdin_watch([main_thread] {
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    pthread_kill(main_thread, SIGUSR1);
  });
  stdin_watch.detach();
  int received = 0;
  sigwait(&stop_signals, &received);
  server.stop();
  if (!package_dir.empty()) fs::remove_all(package_dir);
  return 0;
}
