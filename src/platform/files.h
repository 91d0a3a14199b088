#pragma once
// The file primitives under PosixEnv, private to src/platform: nothing outside
// this folder includes this header; modules reach files through an Env.
//
// Every descriptor opened here is close-on-exec. A file opened for writing is
// never reached through a symbolic link in its last path component (a link
// answers "Too many levels of symbolic links (os error 40)"), and only a
// regular file is accepted: anything else answers "not a regular file",
// without blocking on a fifo (one that nobody reads answers "No such device
// or address (os error 6)" when opened for writing). Errors are the system's
// text as io_error_text writes it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.h"
#include "support/result.h"

namespace marrowby::platform::files {

// A descriptor that is closed when its holder goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and answers the close's own error, which reports a write the
  // system could not complete.
  Status close();
  void reset(int fd = -1);
  // Hands the descriptor over to a new owner (such as a DIR stream).
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens `path` write-only. New files get `perms` less the umask; kTruncate
// empties the file only once it is known to be a regular file.
Result<Fd> open_for_writing(const fs::path& path, WriteMode mode, unsigned perms = 0644);

// Opens `path` read-only; `follow_link` false refuses a link in the last
// component.
Result<Fd> open_for_reading(const fs::path& path, bool follow_link = true);

// Writes all bytes, retrying short writes and interruptions. `written`, when
// given, grows by what reached the file, on failure too.
Status write_all(int fd, std::string_view bytes, std::uint64_t* written = nullptr);

// Reads from the current position to the end.
Result<std::string> read_all(int fd);

// Opens with `mode`, writes the bytes and closes (no temporary file, no sync).
Status write_file(const fs::path& path, std::string_view bytes, WriteMode mode);

// Replaces `path` as a whole: writes the bytes to a new sibling
// "<name>.tmp-<pid>-<random>" created exclusively, flushes it to the disk and
// renames it over `path`. A reader sees the old or the new content, never a
// mix; on failure the temporary file is removed, `path` is untouched and
// `failed_step` (when given) says which step failed.
Status replace_file(const fs::path& path, std::string_view bytes, ReplaceStep* failed_step = nullptr);

// Cuts or extends the regular file at `path` to `size` bytes. The file must
// exist: nothing is created.
Status resize_file(const fs::path& path, std::uint64_t size);

// Takes an exclusive flock on `lock_file`, created (0600) when missing, never
// through a link, and left in place. Each call opens its own descriptor, so
// two holders in one process exclude each other as two processes do. `wait`
// false answers nothing when another holder has the lock.
Result<std::optional<Fd>> lock_file(const fs::path& lock_file, bool wait);

// Replaces the whole content of the file open at `fd` with `text`.
Status replace_content(int fd, std::string_view text);

}  // namespace marrowby::platform::files
