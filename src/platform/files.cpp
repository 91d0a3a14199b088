/*
 * POSIX descriptor-level helpers for reading, writing, replacing, resizing and locking files. Fd
 * owns one descriptor and closes it on reset or destruction. Each open adds O_NONBLOCK, and
 * keep_if_regular then fstats the descriptor, refuses anything that is not a regular file and
 * clears the flag so later reads and writes block normally. write_all and read_all loop over short
 * transfers and EINTR, and the whole-file operations are built on them; replace_file writes,
 * fsyncs and closes a uniquely named sibling, then renames it over the target. Failures carry
 * io_error_text of errno.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/io.h"

namespace marrowby::platform::files {

namespace {

constexpr const char* kNotRegular = "not a regular file";

Status errno_failure() { return fail(io_error_text(errno)); }

// Answers the descriptor when it is a regular file, else closes it. Opening
// with O_NONBLOCK keeps a planted fifo from blocking the open; for a regular
// file the flag means nothing, and it is cleared again for what follows.
Result<Fd> keep_if_regular(Fd fd, struct stat* st) {
  // fstat fills `st` for the caller; open_for_writing later reads st_size from it.
  if (::fstat(fd.get(), st) != 0) return fail(io_error_text(errno));
  if (!S_ISREG(st->st_mode)) return fail(kNotRegular);
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Builds "-<pid>-" plus 12 hex digits taken from the low 48 bits of one 64-bit draw, lowest nibble
// first. For pid 4242 and a draw of 0xabc, the result is "-4242-cba000000000". Each thread has its
// own generator, seeded once.
std::string unique_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string out = "-" + std::to_string(::getpid()) + "-";
  auto r = rng();
  for (int i = 0; i < 12; ++i, r >>= 4) out += digits[r & 15];
  return out;
}

}  // namespace

Status Fd::close() {
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close fails, so it is never
  // retried: the number may already belong to another thread's open.
  if (fd >= 0 && ::close(fd) != 0) return errno_failure();
  return ok();
}

void Fd::reset(int fd) {
  // reset discards close's error; close() is the call to use when that error matters.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Fd> open_for_writing(const fs::path& path, WriteMode mode, unsigned perms) {
  // `perms` applies only when O_CREAT creates the file.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  switch (mode) {
    case WriteMode::kTruncate: break;
    case WriteMode::kAppend: flags |= O_APPEND; break;
    // O_EXCL fails with EEXIST whenever the name exists, even as a dangling link; replace_file
    // retries on exactly that error.
    case WriteMode::kCreateNew: flags |= O_EXCL; break;
  }
  Fd fd(::open(path.c_str(), flags, static_cast<mode_t>(perms)));
  if (!fd) return fail(io_error_text(errno));
  struct stat st {};
  auto regular = keep_if_regular(std::move(fd), &st);
  if (!regular) return regular;
  // O_TRUNC is kept out of the flags so the open alone never empties anything, and an already
  // empty file skips the ftruncate.
  if (mode == WriteMode::kTruncate && st.st_size > 0 && ::ftruncate(regular->get(), 0) != 0) {
    return fail(io_error_text(errno));
  }
  return regular;
}

Result<Fd> open_for_reading(const fs::path& path, bool follow_link) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!follow_link) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (!fd) return fail(io_error_text(errno));
  struct stat st {};
  return keep_if_regular(std::move(fd), &st);
}

Status write_all(int fd, std::string_view bytes, std::uint64_t* written) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    done += static_cast<std::size_t>(n);
    // `written` is added to, not set, so the caller must initialise it and can total several calls
    // with it.
    if (written != nullptr) *written += static_cast<std::uint64_t>(n);
  }
  return ok();
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_text(errno));
    }
    // A read of 0 means end of file, so an empty file answers an empty string.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

Status write_and_close(Fd fd, std::string_view bytes, bool sync) {
  if (auto st = write_all(fd.get(), bytes); !st) return st;
  // The fsync runs before the close so the data is on disk before replace_file renames the file;
  // the close still reports its own error.
  if (sync && ::fsync(fd.get()) != 0) return errno_failure();
  return fd.close();
}

}  // namespace

Status write_file(const fs::path& path, std::string_view bytes, WriteMode mode) {
  auto fd = open_for_writing(path, mode);
  if (!fd) return fail(fd.error());
  return write_and_close(std::move(*fd), bytes, false);
}

Status replace_file(const fs::path& path, std::string_view bytes, ReplaceStep* failed_step) {
  // Set up front so every failure before the rename reports kWrite; only a failed rename changes
  // it.
  if (failed_step != nullptr) *failed_step = ReplaceStep::kWrite;
  fs::path tmp;
  Result<Fd> opened = fail("");
  // Up to 8 names are tried. Only EEXIST, compared as text because errors are strings, leads to
  // another try; any other failure stops at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    tmp = path;
    tmp += ".tmp" + unique_suffix();
    opened = open_for_writing(tmp, WriteMode::kCreateNew);
    if (opened || opened.error() != io_error_text(EEXIST)) break;
  }
  if (!opened) return fail(opened.error());
  if (auto st = write_and_close(std::move(*opened), bytes, true); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // rename within one folder swaps `path` over in one step.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved first because unlink may overwrite it.
    int e = errno;
    if (failed_step != nullptr) *failed_step = ReplaceStep::kRename;
    ::unlink(tmp.c_str());
    return fail(io_error_text(e));
  }
  return ok();
}

Status resize_file(const fs::path& path, std::uint64_t size) {
  // Without O_CREAT, a missing file fails with ENOENT.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return errno_failure();
  struct stat st {};
  auto regular = keep_if_regular(std::move(fd), &st);
  if (!regular) return fail(regular.error());
  // ftruncate cuts the file or extends it with zero bytes.
  if (::ftruncate(regular->get(), static_cast<off_t>(size)) != 0) return errno_failure();
  return regular->close();
}

Result<std::optional<Fd>> lock_file(const fs::path& lock_file, bool wait) {
  Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return fail(io_error_text(errno));
  struct stat st {};
  auto regular = keep_if_regular(std::move(fd), &st);
  if (!regular) return fail(regular.error());
  // LOCK_NB makes flock fail with EWOULDBLOCK instead of waiting; EINTR is retried in both modes.
  while (::flock(regular->get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // An empty optional means another holder has the lock, which is distinct from a failure.
    if (!wait && errno == EWOULDBLOCK) return std::optional<Fd>();
    return fail(io_error_text(errno));
  }
  // The lock lasts as long as the returned Fd; closing the Fd releases it.
  return std::optional<Fd>(std::move(*regular));
}

Status replace_content(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0) return errno_failure();
  // Truncating leaves the offset where it was, so without this seek a descriptor at offset 100
  // writing "ab" would leave a 102-byte file that starts with zeros.
  if (::lseek(fd, 0, SEEK_SET) < 0) return errno_failure();
  return write_all(fd, text);
}

}  // namespace marrowby::platform::files
