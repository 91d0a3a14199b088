// payload_install: the resource payload's installation against tar, and its
// fingerprint against openssl, on one generated archive in one run.
//
//   payload_install [--size-mb N] [--dir FOLDER] [--rounds R] [--keep]
//
// Generates a payload of about N MB of content (default 800) shaped like a
// Python environment with its models: thousands of small source files, dozens
// of native libraries of a few MB, and a few model files of 150 MB (scaled
// with N). Packs it with `tar -czf`, then measures on the same disk, with the
// archive in the page cache and the disk synced between runs, alternating
// the two sides over R rounds (default 3):
//   - the shell's install_bundled_payload into a fresh data root, and
//     `tar -xzf` of the archive into a fresh folder;
//   - the shell's fingerprint of the archive, and `openssl dgst -sha256`;
// and prints shell / tool per round (min / median / max), the later starts
// (payload installed, archive unchanged) and the process's peak memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_compare.h"
#include "bootstrap/bundled_payload.h"
#include "config/app_config.h"
#include "platform/env.h"
#include "platform/resources.h"
#include "shell_events/shell_events.h"

namespace fs = std::filesystem;

namespace {

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void run(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc != 0) {
    std::fprintf(stderr, "command failed (%d): %s\n", rc, command.c_str());
    std::exit(1);
  }
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The system's door, with the resource folder pointed at the generated one.
class BenchEnv : public marrowby::platform::PosixEnv {
 public:
  explicit BenchEnv(fs::path resources) : resources_(std::move(resources)) {}
  std::optional<std::string> var(std::string_view name) const override {
    if (name == marrowby::platform::kResourceDirEnv) return resources_.string();
    return PosixEnv::var(name);
  }

 private:
  fs::path resources_;
};

class Generator {
 public:
  explicit Generator(fs::path root) : root_(std::move(root)), rng_(20260101) {}

  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t files() const { return files_; }

  // Quantised weights: next to no redundancy.
  void model(const fs::path& rel, std::size_t size) {
    write(rel, size, [&](char* p, std::size_t n) {
      for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v = rng_();
        std::memcpy(p + i, &v, 8);
      }
    });
  }

  // Machine code and tables: mostly dense stretches, with runs of repeated
  // patterns and zero padding between them.
  void library(const fs::path& rel, std::size_t size) {
    write(rel, size, [&](char* p, std::size_t n) {
      std::size_t i = 0;
      while (i < n) {
        std::size_t run = std::min<std::size_t>(n - i, 256 + rng_() % 4096);
        switch (rng_() % 6) {
          case 0:
          case 1:
          case 2:
          case 3:
            for (std::size_t j = 0; j + 8 <= run; j += 8) {
              std::uint64_t v = rng_();
              std::memcpy(p + i + j, &v, 8);
            }
            break;
          case 4:
            for (std::size_t j = 0; j < run; ++j) p[i + j] = "\x48\x89\xe5\x41\x57\x41\x56\x53"[j % 8];
            break;
          default: std::memset(p + i, 0, run); break;
        }
        i += run;
      }
    });
  }

  // Source text: identifiers and keywords in indented lines.
  void source(const fs::path& rel, std::size_t size) {
    static const char* words[] = {"def ",       "return ", "self",     "import ", "numpy",  "torch",  "tensor",
                                  "if ",        "else:",   "for ",     "in ",     "range(", ")",      "(",
                                  ", ",         " = ",     "x",        "y",       "value",  "config", "\n    ",
                                  "\n        ", "\n",      "# note: ", "None",    "True",   "len(",   "[i]"};
    write(rel, size, [&](char* p, std::size_t n) {
      std::size_t i = 0;
      while (i < n) {
        const char* w = words[rng_() % (sizeof words / sizeof *words)];
        for (; *w && i < n; ++w) p[i++] = *w;
        if (rng_() % 5 == 0 && i < n) p[i++] = static_cast<char>('a' + rng_() % 26);
      }
    });
  }

 private:
  template <class Fill>
  void write(const fs::path& rel, std::size_t size, Fill fill) {
    fs::path path = root_ / rel;
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
      std::perror(path.c_str());
      std::exit(1);
    }
    std::vector<char> buf(std::size_t{1} << 20);
    for (std::size_t left = size; left > 0;) {
      std::size_t n = std::min(left, buf.size());
      fill(buf.data(), n);
      std::fwrite(buf.data(), 1, n, f);
      left -= n;
    }
    std::fclose(f);
    bytes_ += size;
    ++files_;
  }

  fs::path root_;
  std::mt19937_64 rng_;
  std::uint64_t bytes_ = 0;
  std::uint64_t files_ = 0;
};

void generate(const fs::path& root, double size_mb) {
  const double scale = size_mb / 800.0;
  Generator g(root);
  const std::size_t mb = std::size_t{1} << 20;
  // About 450 MB of models, 200 MB of native libraries, 150 MB of sources.
  int models = std::max(1, static_cast<int>(3 * scale + 0.5));
  for (int i = 0; i < models; ++i) g.model("models/model-" + std::to_string(i) + ".bin", 150 * mb);
  int libs = std::max(1, static_cast<int>(40 * scale + 0.5));
  for (int i = 0; i < libs; ++i) {
    g.library("venv/lib/python3.11/site-packages/pkg" + std::to_string(i % 12) + "/_native" + std::to_string(i) + ".so",
              (2 + i % 7) * mb * 5 / 6);
  }
  int sources = std::max(10, static_cast<int>(10000 * scale));
  std::mt19937 sizes(7);
  for (int i = 0; i < sources; ++i) {
    g.source("venv/lib/python3.11/site-packages/pkg" + std::to_string(i % 40) + "/sub" + std::to_string(i % 7) +
                 "/module_" + std::to_string(i) + ".py",
             2000 + sizes() % 28000);
  }
  g.source("workspace/package.json", 100);
  g.source("workspace/.venv/bin/python", 100);
  std::printf("content: %llu files, %.0f MB\n", static_cast<unsigned long long>(g.files()), g.bytes() / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  double size_mb = 800;
  fs::path dir = fs::temp_directory_path() / "marrowby-payload-bench";
  bool keep = false;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size-mb" && i + 1 < argc) {
      size_mb = std::atof(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: %s [--size-mb N] [--dir FOLDER] [--rounds R] [--keep]\n", argv[0]);
      return 2;
    }
  }

  fs::remove_all(dir);
  fs::path content = dir / "content";
  fs::path resources = dir / "resources";
  fs::path archive = resources / "payload.tar.gz";
  fs::path tar_out = dir / "tar-out";
  fs::path home = dir / "home";
  fs::create_directories(content);
  fs::create_directories(resources);

  generate(content, size_mb);
  run("tar -czf " + quoted(archive) + " -C " + quoted(content) + " .");
  fs::remove_all(content);
  std::printf("archive: %.0f MB\n", fs::file_size(archive) / 1e6);
  long rss_before = peak_rss_kib();

  // Page cache warm for both readers; dirty pages of earlier steps written out.
  run("cat " + quoted(archive) + " > /dev/null && sync");

  BenchEnv env(resources);
  const marrowby::shell_events::ShellEvents events;  // nobody listens
  marrowby::config::AppConfig config;
  config.reelhall_home = home / "marrowby-desktop";
  auto install = [&] {
    auto st = marrowby::bootstrap::install_bundled_payload(env, events, config);
    if (!st) {
      std::fprintf(stderr, "install failed: %s\n", st.error().text.c_str());
      std::exit(1);
    }
  };

  // Each side unpacks into a folder of its own that is gone before the next
  // run; what it wrote is on disk before the other side starts.
  bench::Samples unpack;
  bench::alternate(
      rounds,
      [&](int) {
        unpack.shell.push_back(bench::seconds_of(install));
        run("sync");
        fs::remove_all(home);
        run("sync");
      },
      [&](int) {
        fs::create_directories(tar_out);
        unpack.anchor.push_back(
            bench::seconds_of([&] { run("tar -xzf " + quoted(archive) + " -C " + quoted(tar_out)); }));
        run("sync");
        fs::remove_all(tar_out);
        run("sync");
      });

  bench::Samples fingerprint;
  bench::alternate(
      rounds,
      [&](int) {
        fingerprint.shell.push_back(bench::seconds_of([&] {
          if (auto fp = marrowby::bootstrap::bundled_payload_fingerprint(env, archive); !fp) {
            std::fprintf(stderr, "fingerprint failed: %s\n", fp.error().c_str());
            std::exit(1);
          }
        }));
      },
      [&](int) {
        fingerprint.anchor.push_back(
            bench::seconds_of([&] { run("openssl dgst -sha256 " + quoted(archive) + " > /dev/null"); }));
      });

  // Later starts: the payload is installed and the archive unchanged; no
  // tool does this work, so these have no anchor.
  install();
  const fs::path stamp = config.reelhall_home / "runtime" / marrowby::bootstrap::kPayloadArchiveStampName;
  constexpr int kStartRuns = 5;
  std::vector<double> start_hashing, start_stamped;
  for (int i = 0; i < kStartRuns; ++i) {
    fs::remove(stamp);
    start_hashing.push_back(bench::seconds_of(install));
  }
  install();  // leaves the stamp in place
  for (int i = 0; i < kStartRuns; ++i) start_stamped.push_back(bench::seconds_of(install));
  long rss_after = peak_rss_kib();

  bench::print_comparison("install", unpack, "shell", "tar -xzf", "s");
  bench::print_comparison("fingerprint", fingerprint, "shell", "openssl dgst -sha256", "s");
  for (const auto& [label, times] :
       {std::pair{"start, archive hashed", &start_hashing}, std::pair{"start, archive stamped", &start_stamped}}) {
    const bench::Spread s = bench::spread_of(*times);
    std::printf("%s: %.4f s [%.4f..%.4f] (median [min..max] of %d)\n", label, s.median, s.min, s.max, kStartRuns);
  }
  std::printf("peak memory: %.1f MiB (%.1f MiB before the install)\n", rss_after / 1024.0, rss_before / 1024.0);

  if (!keep) fs::remove_all(dir);
  return 0;
}
