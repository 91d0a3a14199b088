#pragma once
// Test archives built in memory with libarchive's writer, so a test can hand
// the extraction exactly the entries (hostile ones included) it wants,
// scratch folders with their own data root, and an Env that holds a reader in
// the middle of a file.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "testkit/fake_env.h"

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
// destructor. Its environment() puts HOME and XDG_DATA_HOME into it, so that
// code handed a FakeEnv made from it finds the data root at
// <root>/data/marrowby-desktop; the process environment is left alone.
class ScratchHome {
 public:
  ScratchHome();
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const fs::path& root() const { return root_; }
  fs::path data_root() const { return root_ / "data" / "marrowby-desktop"; }
  platform::Environment environment() const;

 private:
  fs::path root_;
};

// A FakeEnv whose reads of one file stop at a given offset until release():
// a test holds a reader in the middle of that file and looks at what is open
// meanwhile, without timing anything.
class HeldReadEnv : public testkit::FakeEnv {
 public:
  HeldReadEnv(fs::path held_file, std::uint64_t hold_at);
  ~HeldReadEnv() override;

  // Blocks until a reader has reached the offset (at most 30 s; false then).
  bool wait_until_held();
  // Lets the reader go on to the end.
  void release();

  Result<std::unique_ptr<platform::ReadableFile>> open_for_reading(const fs::path& path,
                                                                   bool follow_link = true) override;

 private:
  class HeldFile;
  fs::path held_file_;
  std::uint64_t hold_at_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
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

}  // namespace marrowby::testing
