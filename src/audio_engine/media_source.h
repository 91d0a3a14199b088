#pragma once
// A media source: the bytes of one encoded recording, read and sought by the
// decoder. Files and stitched multi-file stems both reach the decoder through
// this interface, so they take the same path through probing and decoding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chained_wav_reader/chained_wav_reader.h"
#include "platform/audio/source_file.h"
#include "platform/env.h"
#include "support/result.h"

namespace marrowby::audio_engine {

using SeekFrom = chained_wav_reader::SeekFrom;

// Used by one thread at a time; may be moved to another thread.
class MediaSource {
 public:
  virtual ~MediaSource() = default;
  // Reads at most `len` bytes; 0 means the end. Errors are texts.
  virtual Result<std::size_t> read(void* buf, std::size_t len) = 0;
  // Answers the new position from the start.
  virtual Result<std::uint64_t> seek(SeekFrom target) = 0;
  virtual bool is_seekable() const = 0;
  // The total length in bytes, when known.
  virtual std::optional<std::uint64_t> byte_length() const = 0;
};

// One regular file (see platform::SourceFile: anything else is refused),
// read through `env`, which must outlive the source.
class FileMediaSource final : public MediaSource {
 public:
  static Result<std::unique_ptr<FileMediaSource>> open(platform::Env& env, const std::string& path);

  Result<std::size_t> read(void* buf, std::size_t len) override;
  Result<std::uint64_t> seek(SeekFrom target) override;
  bool is_seekable() const override { return true; }
  std::optional<std::uint64_t> byte_length() const override { return length_; }

 private:
  FileMediaSource(platform::SourceFile file, std::uint64_t length) : file_(std::move(file)), length_(length) {}
  platform::SourceFile file_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
};

// Several WAV files of one stem, as one stream.
class ChainedWavMediaSource final : public MediaSource {
 public:
  explicit ChainedWavMediaSource(chained_wav_reader::ChainedWavReader reader) : reader_(std::move(reader)) {}

  Result<std::size_t> read(void* buf, std::size_t len) override { return reader_.read(buf, len); }
  Result<std::uint64_t> seek(SeekFrom target) override { return reader_.seek(target); }
  bool is_seekable() const override { return reader_.is_seekable(); }
  std::optional<std::uint64_t> byte_length() const override { return reader_.byte_length(); }

 private:
  chained_wav_reader::ChainedWavReader reader_;
};

// Bytes held in memory (generated audio, tests).
class MemoryMediaSource final : public MediaSource {
 public:
  explicit MemoryMediaSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  Result<std::size_t> read(void* buf, std::size_t len) override;
  Result<std::uint64_t> seek(SeekFrom target) override;
  bool is_seekable() const override { return true; }
  std::optional<std::uint64_t> byte_length() const override { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

// The position a seek lands on for a stream of `length` bytes at `position`:
// past the end lands on the end; before the start is "Seek before start".
Result<std::uint64_t> resolve_seek(SeekFrom target, std::uint64_t position, std::uint64_t length);

}  // namespace marrowby::audio_engine
