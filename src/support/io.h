#pragma once
// File helpers with error texts. An I/O error text is the operating system's
// description of the failure followed by " (os error N)".
//
// Every descriptor these open is close-on-exec, so that nothing the shell has
// open leaks into the services it starts. Every file they create or write is
// opened without following a symbolic link in its last path component, so a
// link planted in the data root cannot redirect a write outside it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace marrowby {

namespace fs = std::filesystem;

// The text for an errno value, e.g. "No such file or directory (os error 2)".
std::string io_error_text(int errnum);
std::string io_error_text(const std::error_code& ec);

// Reads the whole file as bytes.
Result<std::string> read_file(const fs::path& path);

// Reads the whole file and checks that it is valid UTF-8; otherwise the error
// is "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const fs::path& path);

// How open_for_writing opens a file.
enum class WriteMode {
  kTruncate,   // create or truncate
  kAppend,     // create or append at the end
  kCreateNew,  // create; fails with "File exists" when anything is there
};

// Opens `path` write-only, close-on-exec, never through a symbolic link
// (a link answers "Too many levels of symbolic links (os error 40)"), and
// refuses anything but a regular file. New files get `perms` (less the umask).
// The caller owns the descriptor.
Result<int> open_for_writing(const fs::path& path, WriteMode mode, unsigned perms = 0644);

// Writes all bytes to a descriptor, retrying short writes and interruptions.
Status write_all(int fd, std::string_view bytes);

// Creates or truncates the file and writes the bytes (no temporary file).
Status write_file(const fs::path& path, std::string_view bytes);

// Appends the bytes to the file, creating it when missing.
Status append_file(const fs::path& path, std::string_view bytes);

// Replaces `path` as a whole: writes the bytes to a new, uniquely named
// sibling "<name>.tmp-<pid>-<random>" created exclusively, flushes it to the
// disk and renames it over `path`. A reader, in this process or another, sees
// the old or the new content, never a mix; on failure the temporary file is
// removed and `path` is untouched.
Status write_file_atomic(const fs::path& path, std::string_view bytes);

// Creates the folder and all missing parents.
Status create_dirs(const fs::path& dir);

// An exclusive advisory lock (flock) on a lock file, held until the object is
// destroyed. It serialises processes and, because each acquisition opens its
// own descriptor, threads of one process too: a thread that already holds the
// lock must not acquire it again. The lock file is created when missing,
// never through a link, and left in place.
class FileLock {
 public:
  // Waits until the lock is free.
  static Result<FileLock> acquire(const fs::path& lock_file);
  // Answers nothing when another holder has the lock.
  static Result<std::optional<FileLock>> try_acquire(const fs::path& lock_file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Replaces the lock file's content (a note for whoever finds it locked,
  // such as the holder's process id).
  Status set_note(std::string_view text);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates the folder and all missing parents.
Status create_dirs(const fs::path& dir);

}  // namespace marrowby
