#pragma once
// A read-only handle on one regular file, for the audio sources that stream
// from disk. Only regular files are opened: a path naming a directory, a
// FIFO, a device or a socket is refused before anything is opened, so a path
// handed in from the page can never block on a pipe or read a device.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>

#include "support/result.h"

namespace marrowby::chained_wav_reader {

// The text for a path that exists but is not a regular file.
inline constexpr const char* kNotRegularFileText = "Not a regular file";

class SourceFile {
 public:
  // Opens `path` for reading. Errors: the system error text of the failed
  // status query or open ("No such file or directory (os error 2)"), or
  // kNotRegularFileText.
  static Result<SourceFile> open(const std::filesystem::path& path);

  SourceFile(SourceFile&&) noexcept = default;
  SourceFile& operator=(SourceFile&&) noexcept = default;

  // The file's current length in bytes.
  Result<std::uint64_t> size();

  // Moves to `offset` and issues one read of at most `len` bytes; answers the
  // count read, fewer (or 0) at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, void* buf, std::size_t len);

  // Like read_at, but a short count is the error "failed to fill whole buffer".
  Status read_exact_at(std::uint64_t offset, void* buf, std::size_t len);

 private:
  explicit SourceFile(std::unique_ptr<std::filebuf> buf) : buf_(std::move(buf)) {}
  std::unique_ptr<std::filebuf> buf_;
};

}  // namespace marrowby::chained_wav_reader
