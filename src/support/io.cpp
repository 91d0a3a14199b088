#include "support/io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/text.h"

namespace marrowby {

std::string io_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return io_error_text(ec.value());
  }
  return ec.message();
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(io_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Result<int> open_for_writing(const fs::path& path, WriteMode mode, unsigned perms) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  switch (mode) {
    case WriteMode::kTruncate: break;
    case WriteMode::kAppend: flags |= O_APPEND; break;
    case WriteMode::kCreateNew: flags |= O_EXCL; break;
  }
  // O_NONBLOCK keeps a planted fifo from blocking the open; the type check
  // below then refuses it. Truncation waits for that check.
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(perms));
  if (fd < 0) return fail(io_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(io_error_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (mode == WriteMode::kTruncate && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return fail(io_error_text(e));
  }
  return fd;
}

Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

namespace {

Status write_and_close(Result<int> opened, std::string_view bytes, bool sync) {
  if (!opened) return fail(opened.error());
  int fd = *opened;
  if (auto st = write_all(fd, bytes); !st) {
    ::close(fd);
    return st;
  }
  if (sync && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(io_error_text(e));
  }
  if (::close(fd) != 0) return fail(io_error_text(errno));
  return ok();
}

std::string unique_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string out = "-" + std::to_string(::getpid()) + "-";
  auto r = rng();
  for (int i = 0; i < 12; ++i, r >>= 4) out += digits[r & 15];
  return out;
}

}  // namespace

Status write_file(const fs::path& path, std::string_view bytes) {
  return write_and_close(open_for_writing(path, WriteMode::kTruncate), bytes, false);
}

Status append_file(const fs::path& path, std::string_view bytes) {
  return write_and_close(open_for_writing(path, WriteMode::kAppend), bytes, false);
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  fs::path tmp;
  Result<int> opened = fail("");
  for (int attempt = 0; attempt < 8; ++attempt) {
    tmp = path;
    tmp += ".tmp" + unique_suffix();
    opened = open_for_writing(tmp, WriteMode::kCreateNew);
    if (opened || opened.error() != io_error_text(EEXIST)) break;
  }
  if (!opened) return fail(opened.error());
  if (auto st = write_and_close(std::move(opened), bytes, true); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(io_error_text(e));
  }
  return ok();
}

Status create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error_text(ec));
  return ok();
}

namespace {

Result<int> open_lock_file(const fs::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return fail(io_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  return fd;
}

}  // namespace

Result<FileLock> FileLock::acquire(const fs::path& lock_file) {
  auto fd = open_lock_file(lock_file);
  if (!fd) return fail(fd.error());
  while (::flock(*fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(*fd);
    return fail(io_error_text(e));
  }
  return FileLock(*fd);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& lock_file) {
  auto fd = open_lock_file(lock_file);
  if (!fd) return fail(fd.error());
  while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(*fd);
    if (e == EWOULDBLOCK) return std::optional<FileLock>();
    return fail(io_error_text(e));
  }
  return std::optional<FileLock>(FileLock(*fd));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

Status FileLock::set_note(std::string_view text) {
  if (fd_ < 0) return fail("the lock is not held");
  if (::ftruncate(fd_, 0) != 0) return fail(io_error_text(errno));
  if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(io_error_text(errno));
  return write_all(fd_, text);
}

}  // namespace marrowby
