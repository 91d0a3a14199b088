#include "platform/audio/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "support/io.h"

namespace marrowby::platform {

Result<SourceFile> SourceFile::open(const std::filesystem::path& path, Links links) {
  if (path.native().find('\0') != std::string::npos) return fail(kNulInPathText);
  const bool follow = links == Links::kFollow;
  // Looked at before opening: opening a device can already have effects.
  struct stat before {};
  if ((follow ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before)) != 0) {
    return fail(io_error_text(errno));
  }
  if (follow || !S_ISLNK(before.st_mode)) {
    if (!S_ISREG(before.st_mode)) return fail(kNotRegularFileText);
  }
  // O_NONBLOCK keeps a FIFO swapped in meanwhile from blocking the open; the
  // check on the descriptor then refuses it.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(io_error_text(errno));
  SourceFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(io_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(kNotRegularFileText);
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

SourceFile::SourceFile(SourceFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> SourceFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(io_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> SourceFile::read_at(std::uint64_t offset, void* buf, std::size_t len) const {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(io_error_text(EINVAL));
  if (len == 0) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::pread(fd_, buf, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(io_error_text(errno));
  }
}

Status SourceFile::read_exact_at(std::uint64_t offset, void* buf, std::size_t len) const {
  std::size_t done = 0;
  while (done < len) {
    auto n = read_at(offset + done, static_cast<char*>(buf) + done, len - done);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("failed to fill whole buffer");
    done += *n;
  }
  return ok();
}

}  // namespace marrowby::platform
