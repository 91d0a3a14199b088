#pragma once
// Several WAV files holding consecutive pieces of one recording, read as one
// seekable RIFF/WAVE byte stream: a header built from the first file (its
// RIFF/WAVE marks, its format chunk and its data chunk header) with the RIFF
// size and the data size rewritten for the combined length, followed by the
// sample data of every file back to back. Only the RIFF/WAVE marks, the
// chunk headers up to each file's data chunk and the frame size in the
// format chunk are interpreted; the stream's format is the first file's,
// and later files contribute only their data chunk's payload.
//
// The header holds nothing but what a decoder needs to play the samples:
// the first file's other chunks before its data (metadata, padding, chunks
// of any declared size) are left out, so the header stays small whatever a
// file declares. Each piece contributes whole frames only, so a piece cut
// off in the middle of a frame cannot shift the samples that follow it.
//
// A reader has a single owner and no lock; it may be moved to and used from
// another thread. Every file stays open for the reader's whole life, opened
// and read through the Env the reader was created with, which must outlive
// it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio/source_file.h"
#include "platform/env.h"
#include "support/result.h"

namespace marrowby::chained_wav_reader {

// The largest format chunk payload: WAVEFORMATEX's 18 bytes and the most
// extra bytes its 16-bit size field can announce.
inline constexpr std::uint64_t kMaxFormatChunkSize = 18 + 0xFFFF;

// Where one file's sample data lies.
struct WavLayout {
  std::uint64_t data_offset = 0;  // first byte of the data chunk's payload
  // Payload bytes used: the declared size, bounded by the file, rounded down
  // to whole frames of the file's own format (block_align).
  std::uint64_t data_len = 0;
  std::uint64_t size_field_offset = 0;  // the data chunk's size field
  std::uint64_t format_offset = 0;      // the first "fmt " chunk's header; 0 when there is none before the data
  std::uint64_t format_size = 0;        // its declared payload size
  std::uint32_t block_align = 0;        // bytes per frame from the format chunk; 0 when unknown
};

// Scans one file's chunk headers up to its data chunk. Error texts:
// "{io error} in {path}", "Invalid WAV header in {path}: file too small",
// "Invalid WAV header in {path}", "No data chunk found in WAV header: {path}",
// "Invalid WAV chunk layout in {path}", "Failed to read the WAV format of
// {path}: its format chunk declares {n} bytes".
Result<WavLayout> parse_wav_header(platform::Env& env, const std::string& path);

// One file's share of the stream: stream positions [stream_start, stream_end)
// map to file positions from data_offset on.
struct WavSegment {
  platform::SourceFile file;
  std::uint64_t data_offset = 0;
  std::uint64_t stream_start = 0;
  std::uint64_t stream_end = 0;
};

// A seek target: from the start (unsigned), from the end or from the current
// position (signed offsets).
struct SeekFrom {
  enum class Kind { Start, End, Current };
  Kind kind = Kind::Start;
  std::uint64_t from_start = 0;
  std::int64_t offset = 0;

  static SeekFrom start(std::uint64_t pos) { return {Kind::Start, pos, 0}; }
  static SeekFrom end(std::int64_t off) { return {Kind::End, 0, off}; }
  static SeekFrom current(std::int64_t off) { return {Kind::Current, 0, off}; }
};

inline constexpr const char* kSeekBeforeStartText = "Seek before start";

class ChainedWavReader {
 public:
  // Opens every path in order (the first also supplies the header). Answers
  // the first error met, with every file opened so far closed again:
  // "No paths provided to ChainedWavReader", the texts of parse_wav_header,
  // "{io error} in {path}", "Total PCM size overflow", "Total file size
  // overflow", "Invalid WAV data-size field location". Allocates only the
  // header (at most 12 + 8 + kMaxFormatChunkSize + 1 + 8 bytes) and one
  // entry per path.
  static Result<ChainedWavReader> create(platform::Env& env, const std::vector<std::string>& paths);

  ChainedWavReader(ChainedWavReader&&) noexcept = default;
  ChainedWavReader& operator=(ChainedWavReader&&) noexcept = default;

  // Reads at most `len` bytes at the current position and advances by the
  // count read. A read never crosses from the header into sample data nor
  // from one file into the next; 0 means the end of the stream (or len 0).
  // On an I/O error the position is unchanged.
  Result<std::size_t> read(void* buf, std::size_t len);

  // Moves the position; a target past the end lands on the end. A target
  // before 0 (or beyond the 64-bit range) fails with "Seek before start" and
  // leaves the position as it was.
  Result<std::uint64_t> seek(SeekFrom target);

  bool is_seekable() const { return true; }
  std::uint64_t byte_length() const { return total_len_; }
  std::uint64_t position() const { return position_; }

  const std::vector<std::uint8_t>& header_bytes() const { return header_bytes_; }
  const std::vector<WavSegment>& wav_segments() const { return wav_segments_; }

 private:
  ChainedWavReader() = default;

  std::vector<std::uint8_t> header_bytes_;
  std::vector<WavSegment> wav_segments_;
  std::uint64_t total_len_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace marrowby::chained_wav_reader
