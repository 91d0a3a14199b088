#pragma once
// Test archives built in memory with libarchive's writer, so a test can hand
// the extraction exactly the entries (hostile ones included) it wants, and
// scratch folders with their own data root.
#include <cstdint>
#include <optional>
#include <utility>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/scoped_env.h"

namespace marrowby::testing {

namespace fs = std::filesystem;

struct TarEntry {
  enum class Kind { File, Dir, Symlink, HardLink, Fifo, CharDevice };
  std::string path;
  Kind kind = Kind::File;
  std::string data;
  std::string link;  // symbolic link target, or the linked entry of a hard link
  unsigned mode = 0644;
  std::int64_t mtime = 1767225600;  // 2026-01-01

  static TarEntry file(std::string path, std::string data, unsigned mode = 0644);
  static TarEntry dir(std::string path, unsigned mode = 0755);
  static TarEntry symlink(std::string path, std::string target);
  static TarEntry hardlink(std::string path, std::string target);
  static TarEntry fifo(std::string path);
  static TarEntry char_device(std::string path);
};

// An uncompressed GNU tar archive of the entries, in order.
std::string tar_bytes(const std::vector<TarEntry>& entries);
// Any bytes as one gzip stream.
std::string gzip_bytes(std::string_view bytes);
// gzip_bytes(tar_bytes(entries)) written to `path`.
void write_tar_gz(const fs::path& path, const std::vector<TarEntry>& entries);
void write_bytes(const fs::path& path, std::string_view bytes);
std::string read_bytes(const fs::path& path);

// `n` bytes that do not compress.
std::string random_bytes(std::size_t n, unsigned seed = 1);

// A fresh folder under the system's temporary folder, removed again by the
// destructor. Sets HOME and XDG_DATA_HOME into it (restored afterwards), so
// the data root is <root>/data/marrowby-desktop.
class ScratchHome {
 public:
  ScratchHome();
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const fs::path& root() const { return root_; }
  fs::path data_root() const { return root_ / "data" / "marrowby-desktop"; }

 private:
  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A named pipe in place of an archive file, so that a test can hold the
// reader in the middle of the stream and look at what it has open meanwhile.
class ArchivePipe {
 public:
  explicit ArchivePipe(fs::path path);  // creates the pipe; throws on failure
  ~ArchivePipe();
  ArchivePipe(const ArchivePipe&) = delete;
  ArchivePipe& operator=(const ArchivePipe&) = delete;

  // Blocks until a reader has opened the pipe.
  void open_for_writing();
  // Blocks until the reader has taken all but a pipe buffer's worth.
  void write(std::string_view bytes);
  // The reader sees the end of the stream.
  void close();

 private:
  fs::path path_;
  int fd_ = -1;
};

// The descriptors of this process open on `path` (as the kernel names their
// files), each with whether it would be closed when a program is executed.
struct OpenDescriptor {
  int fd = -1;
  bool close_on_exec = false;
};
std::vector<OpenDescriptor> descriptors_open_on(const fs::path& path);
// Waits until at least `count` descriptors are open on `path`, at most 10 s;
// answers those open at the end.
std::vector<OpenDescriptor> wait_for_descriptors_on(const fs::path& path, std::size_t count);

using testkit::ScopedEnv;

}  // namespace marrowby::testing
