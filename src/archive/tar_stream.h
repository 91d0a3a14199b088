#pragma once
// The decompressed tar stream of a gzip-compressed archive, with the type
// flag of every tar header that passes through it.
//
// The tar reader (libarchive) applies some headers silently (a pax global
// header) and reads others as regular files (contiguous files, unknown
// types), so what it delivers does not tell which header an entry came from.
// GzipTarSource decompresses the archive for the reader itself and follows
// the tar layout in the bytes it hands over, so a caller can put each entry
// next to the header it came from.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "platform/env.h"
#include "support/result.h"

namespace marrowby::archive {

// One tar header as it reaches the entry table: every header except the
// records a reader applies to the header after them (pax 'x', GNU 'L' and
// 'K'), which are folded into it.
struct TarHeader {
  char type_flag = '0';
  std::string name;  // the name field with its ustar prefix, or the long name / pax path applied to it
};

// Follows the tar layout (512-byte headers, data padded to 512 bytes, GNU
// sparse extension blocks, pax and GNU long-name records) through bytes fed
// to it in order, however they are split.
class TarHeaderScanner {
 public:
  void feed(const char* data, std::size_t size);

  // The headers met and not yet taken, in stream order.
  const std::deque<TarHeader>& headers() const { return headers_; }
  // Removes and answers the first of them (there must be one); a reader
  // takes each header once it is done with it, so that what is kept does not
  // grow with the archive.
  TarHeader take_front();
  // True once a header block failed its checksum or could not be read: the
  // layout is lost and no later header is reported.
  bool lost() const { return lost_; }

 private:
  enum class State { kHeader, kSkip, kExtension, kRecord };
  void take_header();
  void take_record();

  State state_ = State::kHeader;
  std::string block_;          // the header or extension block being gathered
  std::string record_;         // pax or long-name data being gathered
  std::uint64_t left_ = 0;     // bytes still to skip or gather in the current state
  std::uint64_t padding_ = 0;  // padding after a gathered record
  char record_type_ = 0;
  std::string long_name_;
  std::string pax_path_;
  std::optional<std::uint64_t> pax_size_;
  bool lost_ = false;
  std::deque<TarHeader> headers_;
};

// Reads a gzip-compressed file (one or more members; anything after the last
// member that is not another member is ignored) and answers the decompressed
// bytes, feeding each to its scanner before handing it out.
class GzipTarSource {
 public:
  GzipTarSource(std::unique_ptr<platform::ReadableFile> file, std::size_t block_bytes);
  ~GzipTarSource();
  GzipTarSource(const GzipTarSource&) = delete;
  GzipTarSource& operator=(const GzipTarSource&) = delete;

  // Up to `capacity` decompressed bytes; 0 at the end. Errors: "the archive
  // is not gzip-compressed", the file's read error, zlib's description of
  // damaged data, "unexpected end of the compressed data".
  Result<std::size_t> read(char* out, std::size_t capacity);

  const TarHeaderScanner& scanner() const { return scanner_; }
  TarHeaderScanner& scanner() { return scanner_; }

 private:
  Result<bool> fill_input();  // false at the end of the file

  std::unique_ptr<platform::ReadableFile> file_;
  std::vector<char> input_;
  z_stream zs_{};
  bool started_ = false;
  bool member_done_ = false;
  bool finished_ = false;
  bool file_end_ = false;
  TarHeaderScanner scanner_;
};

}  // namespace marrowby::archive
