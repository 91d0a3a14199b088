/*
 * Serves positioned binary reads from one regular file through a std::filebuf owned by the handle.
 * open checks the path's status before opening anything. size and read_at each seek the shared
 * buffer first, so no call depends on where the last one left the position. Failures are reported
 * as text, taken from errno when the failing call set it and from a fixed fallback otherwise.
 */
#include "chained_wav_reader/source_file.h"

#include <cerrno>
#include <system_error>

#include "support/io.h"

namespace marrowby::chained_wav_reader {

namespace {
std::string last_error_text(const char* fallback) {
  // Copied at once. Callers clear errno just before the failing call, so a nonzero value here
  // belongs to that call.
  int e = errno;
  return e != 0 ? io_error_text(e) : std::string(fallback);
}
}  // namespace

Result<SourceFile> SourceFile::open(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec) return fail(io_error_text(ec));
  if (!std::filesystem::is_regular_file(st)) return fail(kNotRegularFileText);
  auto buf = std::make_unique<std::filebuf>();
  errno = 0;
  if (!buf->open(path, std::ios::in | std::ios::binary)) return fail(last_error_text("failed to open file"));
  return SourceFile(std::move(buf));
}

Result<std::uint64_t> SourceFile::size() {
  errno = 0;
  auto end = buf_->pubseekoff(0, std::ios::end, std::ios::in);
  if (end == std::streampos(std::streamoff(-1))) return fail(last_error_text("failed to query the file size"));
  return static_cast<std::uint64_t>(std::streamoff(end));
}

Result<std::size_t> SourceFile::read_at(std::uint64_t offset, void* buf, std::size_t len) {
  // An offset beyond streamoff's range would wrap when converted, so it is refused as EINVAL
  // before any seek.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) {
    return fail(io_error_text(EINVAL));
  }
  errno = 0;
  auto pos = buf_->pubseekpos(std::streampos(static_cast<std::streamoff>(offset)), std::ios::in);
  if (pos == std::streampos(std::streamoff(-1))) return fail(last_error_text("failed to seek"));
  // The seek still runs for a zero length, so a position that cannot be reached fails even when
  // nothing is read.
  if (len == 0) return std::size_t{0};
  auto n = buf_->sgetn(static_cast<char*>(buf), static_cast<std::streamsize>(len));
  if (n < 0) return fail(last_error_text("failed to read"));
  return static_cast<std::size_t>(n);
}

Status SourceFile::read_exact_at(std::uint64_t offset, void* buf, std::size_t len) {
  auto n = read_at(offset, buf, len);
  if (!n) return fail(n.error());
  if (*n != len) return fail("failed to fill whole buffer");
  return ok();
}

}  // namespace marrowby::chained_wav_reader
