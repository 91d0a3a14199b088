/*
 * Builds the chained WAV stream. parse_wav_header walks one file's RIFF chunks to find its first
 * format chunk, its frame size and its data payload. create runs it on the first file to copy a
 * compact header (RIFF marks, format chunk, data chunk header), then on every path, the first
 * again included, to lay the data payloads end to end after that header, and patches the header's
 * two size fields. read and seek share position_ over that stream: header bytes come from memory,
 * later bytes from the segment whose range holds the position.
 */
#include "chained_wav_reader/chained_wav_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace marrowby::chained_wav_reader {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::string in_path(const std::string& error, const std::string& path) { return error + " in " + path; }

// RIFF size fields hold 32 bits, so a larger length is written as 0xFFFFFFFF instead of wrapping
// around.
std::uint32_t saturate_u32(std::uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

}  // namespace

Result<WavLayout> parse_wav_header(platform::Env& env, const std::string& path) {
  auto file = platform::SourceFile::open(env, path);
  if (!file) return fail(in_path(file.error(), path));
  auto size = file->size();
  if (!size) return fail(in_path(size.error(), path));
  const std::uint64_t file_size = *size;
  // Twelve bytes are the least a RIFF/WAVE header can be: "RIFF", its size field and "WAVE".
  if (file_size < 12) return fail("Invalid WAV header in " + path + ": file too small");

  std::uint8_t riff[12];
  if (auto st = file->read_exact_at(0, riff, sizeof riff); !st) return fail(in_path(st.error(), path));
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return fail("Invalid WAV header in " + path);
  }

  WavLayout layout;
  std::uint64_t chunk = 12;
  for (;;) {
    // The overflow test comes before the addition; a chunk header that no longer fits in the file
    // means the walk ran out before any data chunk.
    if (chunk > kU64Max - 8 || chunk + 8 > file_size) return fail("No data chunk found in WAV header: " + path);
    std::uint8_t head[8];
    if (auto st = file->read_exact_at(chunk, head, sizeof head); !st) return fail(in_path(st.error(), path));
    const std::uint64_t declared = le32(head + 4);
    if (std::memcmp(head, "data", 4) == 0) {
      layout.data_offset = chunk + 8;
      const std::uint64_t present = file_size > layout.data_offset ? file_size - layout.data_offset : 0;
      // The declared size is bounded by the bytes actually present, then cut to whole frames; for
      // example 601 present bytes with block_align 4 give 600. block_align is known here only when
      // a format chunk came before the data chunk.
      layout.data_len = std::min(declared, present);
      if (layout.block_align > 1) layout.data_len -= layout.data_len % layout.block_align;
      layout.size_field_offset = chunk + 4;
      return layout;
    }
    // Only the first format chunk is recorded; any later one is stepped over like any other chunk.
    if (std::memcmp(head, "fmt ", 4) == 0 && layout.format_offset == 0) {
      // This bound keeps the header that create allocates small, whatever a file declares.
      if (declared > kMaxFormatChunkSize) {
        return fail("Failed to read the WAV format of " + path + ": its format chunk declares " +
                    std::to_string(declared) + " bytes");
      }
      layout.format_offset = chunk;
      layout.format_size = declared;
      // nBlockAlign: the bytes of one frame of every channel. A chunk that
      // runs past the end leaves it unknown; the walk then finds no data.
      if (declared >= 14 && chunk + 8 + 14 <= file_size) {
        std::uint8_t align[2];
        if (auto st = file->read_exact_at(chunk + 8 + 12, align, sizeof align); !st) {
          return fail(in_path(st.error(), path));
        }
        // nBlockAlign sits 12 bytes into the format payload, after the format tag, channel count,
        // sample rate and byte rate.
        layout.block_align = static_cast<std::uint32_t>(align[0]) | (static_cast<std::uint32_t>(align[1]) << 8);
      }
    }
    // Chunk payloads are padded to an even length; a declared size of 7 gives a step of 8 + 7 + 1
    // = 16.
    const std::uint64_t step = 8 + declared + (declared & 1);
    if (chunk > kU64Max - step) return fail("Invalid WAV chunk layout in " + path);
    chunk += step;
  }
}

Result<ChainedWavReader> ChainedWavReader::create(platform::Env& env, const std::vector<std::string>& paths) {
  if (paths.empty()) return fail("No paths provided to ChainedWavReader");

  auto first = parse_wav_header(env, paths.front());
  if (!first) return fail(first.error());

  // RIFF/WAVE marks, the format chunk (with its pad byte) and the data
  // chunk header: the parse bounded the format chunk, so this stays small.
  const std::uint64_t format_bytes = first->format_offset != 0 ? 8 + first->format_size + (first->format_size & 1) : 0;
  // For a plain 16-byte format chunk: format_bytes 24, header_len 12 + 24 + 8 = 44, size_field 40.
  const std::uint64_t header_len = 12 + format_bytes + 8;
  const std::uint64_t size_field = header_len - 4;

  ChainedWavReader reader;
  {
    auto file = platform::SourceFile::open(env, paths.front());
    if (!file) return fail(in_path(file.error(), paths.front()));
    reader.header_bytes_.resize(static_cast<std::size_t>(header_len));
    std::uint8_t* out = reader.header_bytes_.data();
    Status st = file->read_exact_at(0, out, 12);
    if (st && format_bytes > 0) st = file->read_exact_at(first->format_offset, out + 12, format_bytes);
    // The data chunk header is copied with its original size field, which is overwritten further
    // down with the combined size.
    if (st) st = file->read_exact_at(first->data_offset - 8, out + 12 + format_bytes, 8);
    if (!st) return fail(in_path(st.error(), paths.front()));
  }

  std::uint64_t data_total = 0;
  // Each segment starts where the previous one ended, so the stream ranges are contiguous and
  // ordered as the paths are. A file's open handle moves into its segment and stays open for the
  // reader's life.
  for (const auto& path : paths) {
    auto layout = parse_wav_header(env, path);
    if (!layout) return fail(layout.error());
    auto file = platform::SourceFile::open(env, path);
    if (!file) return fail(in_path(file.error(), path));
    if (data_total > kU64Max - header_len) return fail("Total PCM size overflow");
    const std::uint64_t start = header_len + data_total;
    if (start > kU64Max - layout->data_len) return fail("Total PCM size overflow");
    reader.wav_segments_.push_back(WavSegment{std::move(*file), layout->data_offset, start, start + layout->data_len});
    if (data_total > kU64Max - layout->data_len) return fail("Total PCM size overflow");
    data_total += layout->data_len;
  }

  if (header_len > kU64Max - data_total) return fail("Total file size overflow");
  reader.total_len_ = header_len + data_total;

  if (size_field > kU64Max - 4 || size_field + 4 > header_len) return fail("Invalid WAV data-size field location");

  // The RIFF size counts everything after its own field and the "RIFF" mark, hence the 8 bytes
  // subtracted.
  put_le32(reader.header_bytes_.data() + 4, reader.total_len_ < 8 ? 0 : saturate_u32(reader.total_len_ - 8));
  put_le32(reader.header_bytes_.data() + size_field, saturate_u32(data_total));
  reader.position_ = 0;
  return reader;
}

Result<std::size_t> ChainedWavReader::read(void* buf, std::size_t len) {
  if (len == 0 || position_ >= total_len_) return std::size_t{0};
  const std::uint64_t header_len = header_bytes_.size();
  // Header bytes are served only up to the header's end, so a read never mixes header and sample
  // data.
  if (position_ < header_len) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(header_len - position_, len));
    std::memcpy(buf, header_bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  // A segment with no data has an empty range and is never matched. position_ advances only after
  // a successful read, so an I/O error leaves it where it was.
  for (auto& seg : wav_segments_) {
    if (seg.stream_start <= position_ && position_ < seg.stream_end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(seg.stream_end - position_, len));
      auto n = seg.file.read_at(seg.data_offset + (position_ - seg.stream_start), buf, want);
      if (!n) return fail(n.error());
      position_ += *n;
      return *n;
    }
  }
  return std::size_t{0};
}

Result<std::uint64_t> ChainedWavReader::seek(SeekFrom target) {
  std::uint64_t base = 0;
  std::int64_t offset = 0;
  switch (target.kind) {
    // A start target is unsigned, so it cannot fail; it is only clamped to the end.
    case SeekFrom::Kind::Start: position_ = std::min(target.from_start, total_len_); return position_;
    case SeekFrom::Kind::End:
      base = total_len_;
      offset = target.offset;
      break;
    case SeekFrom::Kind::Current:
      base = position_;
      offset = target.offset;
      break;
  }
  std::uint64_t result = 0;
  if (offset < 0) {
    // The magnitude is taken without negating offset itself, so INT64_MIN does not overflow: -1
    // gives 0 + 1 = 1, and INT64_MIN gives INT64_MAX + 1 = 2^63.
    const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    if (back > base) return fail(kSeekBeforeStartText);
    result = base - back;
  } else {
    const std::uint64_t fwd = static_cast<std::uint64_t>(offset);
    // Going past the 64-bit range is reported with the same text as going before the start.
    if (fwd > kU64Max - base) return fail(kSeekBeforeStartText);
    result = base + fwd;
  }
  position_ = std::min(result, total_len_);
  return position_;
}

}  // namespace marrowby::chained_wav_reader
