/*
 * Byte-position seeking shared by the file and memory sources, plus their reads. Each source keeps
 * a position that read advances by the bytes delivered and that seek replaces only when
 * resolve_seek succeeds, so a failed seek leaves the position where it was.
 */
#include "audio_engine/media_source.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace marrowby::audio_engine {

Result<std::uint64_t> resolve_seek(SeekFrom target, std::uint64_t position, std::uint64_t length) {
  if (target.kind == SeekFrom::Kind::Start) return std::min(target.from_start, length);
  const std::uint64_t base = target.kind == SeekFrom::Kind::End ? length : position;
  if (target.offset < 0) {
    // Negates without overflow: for offset -5 this gives 4 + 1 = 5, and the most negative int64
    // gives 2^63.
    const std::uint64_t back = static_cast<std::uint64_t>(-(target.offset + 1)) + 1;
    // Going back past the base fails; at position 3, an offset of -5 from the current position
    // fails.
    if (back > base) return fail(chained_wav_reader::kSeekBeforeStartText);
    return std::min(base - back, length);
  }
  const std::uint64_t fwd = static_cast<std::uint64_t>(target.offset);
  // A sum that would wrap past the uint64 range fails instead of wrapping; any other target beyond
  // the end lands on the end.
  if (fwd > std::numeric_limits<std::uint64_t>::max() - base) return fail(chained_wav_reader::kSeekBeforeStartText);
  return std::min(base + fwd, length);
}

Result<std::unique_ptr<FileMediaSource>> FileMediaSource::open(platform::Env& env, const std::string& path) {
  auto file = platform::SourceFile::open(env, path);
  if (!file) return fail(file.error());
  auto len = file->size();
  if (!len) return fail(len.error());
  return std::unique_ptr<FileMediaSource>(new FileMediaSource(std::move(*file), *len));
}

Result<std::size_t> FileMediaSource::read(void* buf, std::size_t len) {
  // The request is clipped to the bytes left of the length taken at open, so read_at is never
  // asked past it.
  if (len == 0 || position_ >= length_) return std::size_t{0};
  auto n = file_.read_at(position_, buf, static_cast<std::size_t>(std::min<std::uint64_t>(len, length_ - position_)));
  // On a failed read the position stays put.
  if (!n) return n;
  position_ += *n;
  return n;
}

Result<std::uint64_t> FileMediaSource::seek(SeekFrom target) {
  auto pos = resolve_seek(target, position_, length_);
  if (pos) position_ = *pos;
  return pos;
}

Result<std::size_t> MemoryMediaSource::read(void* buf, std::size_t len) {
  if (position_ >= bytes_.size()) return std::size_t{0};
  // At most the bytes left are copied; a zero request copies nothing and answers 0.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, bytes_.size() - position_));
  std::memcpy(buf, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

Result<std::uint64_t> MemoryMediaSource::seek(SeekFrom target) {
  auto pos = resolve_seek(target, position_, bytes_.size());
  if (pos) position_ = *pos;
  return pos;
}

}  // namespace marrowby::audio_engine
