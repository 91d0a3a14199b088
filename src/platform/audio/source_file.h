#pragma once
// A read-only handle on one regular file, for the audio sources that stream
// from disk and for reading back the player's own log.
//
// Contract:
//  - Only regular files are opened: a path naming a directory, a FIFO, a
//    device or a socket is refused (kNotRegularFileText) before it is
//    opened, and checked again on the open descriptor, so a path handed in
//    from the page can never block on a pipe or read a device.
//  - A path holding a NUL byte is refused (kNulInPathText): the system would
//    read it only up to the NUL and open another file than the one named.
//  - The descriptor is close-on-exec, so no source stays open in the
//    services the shell starts.
//  - Reads name their position (no shared file offset), so a handle may be
//    used from one thread at a time and moved between threads freely.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "support/result.h"

namespace marrowby::platform {

inline constexpr const char* kNotRegularFileText = "Not a regular file";
inline constexpr const char* kNulInPathText = "Failed to open the file: its path contains a NUL byte";

class SourceFile {
 public:
  enum class Links {
    kFollow,  // a symbolic link is opened as the file it names
    kRefuse,  // a link in the last component answers "Too many levels of symbolic links (os error 40)"
  };

  // Opens `path` for reading. Errors: kNulInPathText, the system error text
  // of the failed status query or open ("No such file or directory (os error
  // 2)"), or kNotRegularFileText.
  static Result<SourceFile> open(const std::filesystem::path& path, Links links = Links::kFollow);

  SourceFile(SourceFile&& other) noexcept;
  SourceFile& operator=(SourceFile&& other) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile();

  // The file's current length in bytes.
  Result<std::uint64_t> size() const;

  // Issues one read of at most `len` bytes at `offset`; answers the count
  // read, fewer (or 0) at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, void* buf, std::size_t len) const;

  // Like read_at, but a short count is the error "failed to fill whole buffer".
  Status read_exact_at(std::uint64_t offset, void* buf, std::size_t len) const;

 private:
  explicit SourceFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace marrowby::platform
