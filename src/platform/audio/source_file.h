#pragma once
// A read-only handle on one regular file, for the audio sources that stream
// from disk and for reading back the player's own log. It is the audio part
// of the door: the rules for which files a source may be live here, and every
// look at the disk goes through the Env it is opened with, so a test's Env
// sees every open and every read and can make them fail.
//
// Contract:
//  - Only regular files are opened: a path naming a folder, a FIFO, a device
//    or a socket is refused (kNotRegularFileText) before it is opened, since
//    opening a device can already have effects; the open itself refuses
//    anything but a regular file again, without blocking on a pipe swapped
//    in meanwhile. A path handed in from the page can never block on a pipe
//    or read a device.
//  - A path holding a NUL byte is refused (kNulInPathText): the system would
//    read it only up to the NUL and open another file than the one named.
//  - The descriptor is close-on-exec (the Env's rule for every file), so no
//    source stays open in the services the shell starts.
//  - Reads name their position. A handle is used by one thread at a time and
//    may be moved between threads; it must not outlive the Env it was opened
//    with.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/env.h"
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

  // Opens `path` for reading through `env`. Errors: kNulInPathText, the
  // system error text of the failed look or open ("No such file or directory
  // (os error 2)"), or kNotRegularFileText.
  static Result<SourceFile> open(Env& env, const std::filesystem::path& path, Links links = Links::kFollow);

  SourceFile(SourceFile&&) noexcept = default;
  SourceFile& operator=(SourceFile&&) noexcept = default;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // The file's current length in bytes.
  Result<std::uint64_t> size() const;

  // Issues one read of at most `len` bytes at `offset`; answers the count
  // read, fewer (or 0) at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, void* buf, std::size_t len);

  // Like read_at, but a short count is the error "failed to fill whole buffer".
  Status read_exact_at(std::uint64_t offset, void* buf, std::size_t len);

 private:
  explicit SourceFile(std::unique_ptr<ReadableFile> file) : file_(std::move(file)) {}
  std::unique_ptr<ReadableFile> file_;
  // Where the file's own position stands, when known, so that reading on
  // from the last read needs no seek.
  std::optional<std::uint64_t> position_;
};

}  // namespace marrowby::platform
