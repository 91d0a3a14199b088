/*
 * Decompresses a gzip stream, including concatenated members, from a ReadableFile, and follows the
 * tar blocks in the output to record each header's type flag and name. GzipTarSource::read
 * inflates into the caller's buffer and feeds every produced byte to its TarHeaderScanner, so
 * headers are queued in archive order as data is consumed. The scanner is a state machine over
 * 512-byte blocks: it gathers header and sparse-extension blocks, skips data and padding, and
 * collects pax and long-name records whose path and size apply to the next header. A bad checksum
 * or size field stops scanning for good.
 */
#include "archive/tar_stream.h"

#include <algorithm>
#include <cstring>

namespace marrowby::archive {
namespace {

constexpr std::size_t kBlock = 512;
// Pax and long-name records larger than this are not gathered (their bytes
// are still followed); no sane archive comes near it.
constexpr std::uint64_t kMaxRecordBytes = 8u << 20;

// Rounds up to whole blocks, e.g. 1000 becomes 1024 and 512 stays 512.
std::uint64_t padded(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// An octal field (leading blanks and NULs skipped, ending at a blank or NUL),
// or a base-256 one (first byte's high bit set).
std::optional<std::uint64_t> numeric_field(const char* field, std::size_t width) {
  const auto* p = reinterpret_cast<const unsigned char*>(field);
  // Base-256: the 0x40 bit would make the value negative, the low six bits start it, and each
  // further byte shifts in eight bits; a set top byte would overflow the next shift.
  if (p[0] & 0x80) {
    if (p[0] & 0x40) return std::nullopt;  // negative
    std::uint64_t value = p[0] & 0x3f;
    for (std::size_t i = 1; i < width; ++i) {
      if (value >> 56) return std::nullopt;
      value = (value << 8) | p[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < width && (p[i] == ' ' || p[i] == 0)) ++i;
  std::uint64_t value = 0;
  bool any = false;
  // Checking the top three bits before multiplying by 8 keeps the value within 64 bits; e.g.
  // "0000644 " gives 420, and an all-blank field gives 0.
  for (; i < width && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (value >> 60) return std::nullopt;
    value = value * 8 + (p[i] - '0');
    any = true;
  }
  // Digits must end at a blank, a NUL or the field's end; any other byte rejects the field.
  if (i < width && p[i] != ' ' && p[i] != 0) return std::nullopt;
  return any ? value : 0;
}

std::string text_field(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

// Sums all 512 bytes with the eight checksum bytes counted as blanks, and accepts the stored value
// if it matches either the unsigned or the signed byte sum.
bool checksum_matches(const char* h) {
  auto stored = numeric_field(h + 148, 8);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    bool in_field = i >= 148 && i < 156;
    unsigned char u = in_field ? ' ' : static_cast<unsigned char>(h[i]);
    signed char s = in_field ? static_cast<signed char>(' ') : static_cast<signed char>(h[i]);
    unsigned_sum += u;
    signed_sum += s;
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

bool all_zero(const std::string& block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == 0; });
}

// Headers a reader folds into the header after them.
bool is_record(char type) { return type == 'x' || type == 'L' || type == 'K'; }

// Types whose size field the tar reader ignores: no data follows them.
bool has_no_data(char type) {
  return type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
}

}  // namespace

void TarHeaderScanner::feed(const char* data, std::size_t size) {
  // Data may arrive split anywhere, so partial blocks and counts carry over between calls; once
  // lost_ is set, further input is ignored.
  while (size > 0 && !lost_) {
    switch (state_) {
      case State::kHeader:
      case State::kExtension: {
        // Takes only what completes the current 512-byte block.
        std::size_t take = std::min(size, kBlock - block_.size());
        block_.append(data, take);
        data += take;
        size -= take;
        if (block_.size() < kBlock) break;
        if (state_ == State::kHeader) {
          take_header();
        } else {
          // GNU sparse extension block: its last flag says whether another follows.
          bool more = block_[504] != 0;
          block_.clear();
          state_ = more ? State::kExtension : (left_ > 0 ? State::kSkip : State::kHeader);
        }
        break;
      }
      case State::kSkip: {
        std::uint64_t take = std::min<std::uint64_t>(size, left_);
        data += take;
        size -= static_cast<std::size_t>(take);
        left_ -= take;
        if (left_ == 0) state_ = State::kHeader;
        break;
      }
      case State::kRecord: {
        std::uint64_t take = std::min<std::uint64_t>(size, left_);
        // Bytes beyond kMaxRecordBytes are still consumed but no longer kept.
        if (record_.size() < kMaxRecordBytes) record_.append(data, static_cast<std::size_t>(take));
        data += take;
        size -= static_cast<std::size_t>(take);
        left_ -= take;
        if (left_ == 0) take_record();
        break;
      }
    }
  }
}

TarHeader TarHeaderScanner::take_front() {
  // The queue must not be empty when this is called.
  TarHeader front = std::move(headers_.front());
  headers_.pop_front();
  return front;
}

void TarHeaderScanner::take_header() {
  std::string h = std::move(block_);
  block_.clear();
  // Zero blocks are passed over and scanning goes on, so a following header is still read.
  if (all_zero(h)) return;  // end-of-archive blocks
  if (!checksum_matches(h.data())) {
    lost_ = true;
    return;
  }
  const char type = h[156];
  auto size_field = numeric_field(h.data() + 124, 12);
  if (!size_field) {
    lost_ = true;
    return;
  }
  std::uint64_t size = *size_field;

  // Solaris 'X' headers are pax records to the tar reader, but they reach
  // the entry table as themselves too.
  if (type == 'X') headers_.push_back(TarHeader{type, text_field(h.data(), 100)});
  // Pax, Solaris and long-name headers become records; a zero-size record is taken at once,
  // leaving only its padding to skip.
  if (is_record(type) || type == 'X') {
    record_type_ = type;
    record_.clear();
    left_ = size;
    padding_ = padded(size) - size;
    state_ = size > 0 ? State::kRecord : State::kHeader;
    if (size == 0) take_record();
    return;
  }

  TarHeader header;
  header.type_flag = type;
  std::string name = text_field(h.data(), 100);
  // With the ustar magic at offset 257, a prefix at offset 345 is joined to the name with a slash.
  if (std::memcmp(h.data() + 257, "ustar\0", 6) == 0) {
    std::string prefix = text_field(h.data() + 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  // A pax path wins over a GNU long name, which wins over the header's own name.
  if (!pax_path_.empty()) {
    name = pax_path_;
  } else if (!long_name_.empty()) {
    name = long_name_;
  }
  header.name = std::move(name);
  if (pax_size_) size = *pax_size_;
  // Cleared so the gathered values apply to this header only.
  long_name_.clear();
  pax_path_.clear();
  pax_size_.reset();
  headers_.push_back(std::move(header));

  // E.g. a size of 1000 on a '0' entry skips 1024 bytes, while a '5' folder skips none whatever
  // its size field says.
  std::uint64_t data = has_no_data(type) ? 0 : padded(size);
  // A sparse entry with its extension flag set at offset 482 reads its extension blocks before its
  // data is skipped.
  if (type == 'S' && h[482] != 0) {
    left_ = data;
    state_ = State::kExtension;
    return;
  }
  left_ = data;
  state_ = data > 0 ? State::kSkip : State::kHeader;
}

void TarHeaderScanner::take_record() {
  if (record_type_ == 'L') {
    // The long name ends at its first NUL.
    long_name_ = record_.substr(0, record_.find('\0'));
  } else if (record_type_ == 'x' || record_type_ == 'X') {
    // "<length> <key>=<value>\n" records.
    std::string_view rest(record_);
    // Each record's length counts its own digits, space and newline: "20 path=foo/bar.txt\n" is 20
    // bytes.
    while (!rest.empty()) {
      auto space = rest.find(' ');
      if (space == std::string_view::npos) break;
      std::uint64_t length = 0;
      bool digits = space > 0;
      for (std::size_t i = 0; i < space; ++i) {
        if (rest[i] < '0' || rest[i] > '9') digits = false;
        else length = length * 10 + static_cast<std::uint64_t>(rest[i] - '0');
      }
      // A malformed length ends parsing of the remaining records.
      if (!digits || length <= space + 1 || length > rest.size()) break;
      std::string_view record = rest.substr(space + 1, length - space - 1);
      if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
      auto eq = record.find('=');
      if (eq != std::string_view::npos) {
        std::string_view key = record.substr(0, eq);
        std::string_view value = record.substr(eq + 1);
        if (key == "path") {
          pax_path_ = std::string(value);
        } else if (key == "size") {
          std::uint64_t n = 0;
          // At most 19 digits always fits in 64 bits.
          bool ok = !value.empty() && value.size() <= 19;
          for (char c : value) {
            if (c < '0' || c > '9') ok = false;
            else n = n * 10 + static_cast<std::uint64_t>(c - '0');
          }
          if (ok) pax_size_ = n;
        }
      }
      rest.remove_prefix(length);
    }
  }
  record_.clear();
  // After a record, the padding to its block boundary is skipped.
  left_ = padding_;
  padding_ = 0;
  state_ = left_ > 0 ? State::kSkip : State::kHeader;
}

GzipTarSource::GzipTarSource(std::unique_ptr<platform::ReadableFile> file, std::size_t block_bytes)
    : file_(std::move(file)) {
  // The reserved capacity, at least 512, is the size fill_input reads into.
  input_.reserve(std::max<std::size_t>(block_bytes, 512));
}

GzipTarSource::~GzipTarSource() {
  // inflateEnd is only due once inflateInit2 has succeeded.
  if (started_) inflateEnd(&zs_);
}

Result<bool> GzipTarSource::fill_input() {
  if (file_end_) return false;
  // Keep what zlib has not taken yet at the front.
  std::size_t kept = zs_.avail_in;
  if (kept > 0 && zs_.next_in != reinterpret_cast<Bytef*>(input_.data())) {
    std::memmove(input_.data(), zs_.next_in, kept);
  }
  std::size_t capacity = input_.capacity();
  input_.resize(capacity);
  auto n = file_->read(input_.data() + kept, capacity - kept);
  if (!n) return fail(n.error());
  input_.resize(kept + *n);
  zs_.next_in = reinterpret_cast<Bytef*>(input_.data());
  zs_.avail_in = static_cast<uInt>(input_.size());
  // The kept bytes remain in zs_, so input before end of file is still decompressed.
  if (*n == 0) {
    file_end_ = true;
    return false;
  }
  return true;
}

Result<std::size_t> GzipTarSource::read(char* out, std::size_t capacity) {
  if (finished_ || capacity == 0) return std::size_t{0};
  if (!started_) {
    // Two bytes are needed to check the gzip magic 0x1f 0x8b before setting up zlib.
    while (zs_.avail_in < 2) {
      auto more = fill_input();
      if (!more) return fail(more.error());
      if (!*more) break;
    }
    if (zs_.avail_in < 2 || static_cast<unsigned char>(zs_.next_in[0]) != 0x1f ||
        static_cast<unsigned char>(zs_.next_in[1]) != 0x8b) {
      return fail("the archive is not gzip-compressed");
    }
    // Adding 16 to the window bits makes zlib expect and check the gzip wrapper.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return fail("the gzip decoder cannot be set up");
    started_ = true;
  }
  zs_.next_out = reinterpret_cast<Bytef*>(out);
  zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity, UINT32_MAX));
  while (zs_.avail_out > 0) {
    if (member_done_) {
      // Another member may follow; anything else ends the data.
      while (zs_.avail_in < 2) {
        auto more = fill_input();
        if (!more) return fail(more.error());
        if (!*more) break;
      }
      // Bytes after a finished member that do not start with the gzip magic end the stream without
      // error.
      if (zs_.avail_in < 2 || static_cast<unsigned char>(zs_.next_in[0]) != 0x1f ||
          static_cast<unsigned char>(zs_.next_in[1]) != 0x8b) {
        finished_ = true;
        break;
      }
      inflateReset(&zs_);
      member_done_ = false;
    }
    if (zs_.avail_in == 0) {
      auto more = fill_input();
      if (!more) return fail(more.error());
      // Input that ends inside a member is an error, not a short read.
      if (!*more) return fail("unexpected end of the compressed data");
    }
    int r = inflate(&zs_, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      member_done_ = true;
      continue;
    }
    // Z_BUF_ERROR means no progress was possible; the next turn refills the input.
    if (r == Z_BUF_ERROR) continue;  // needs more input
    if (r != Z_OK) return fail(zs_.msg != nullptr ? std::string(zs_.msg) : "damaged compressed data");
  }
  std::size_t produced = capacity - zs_.avail_out;
  // Every produced byte goes through the scanner, so its headers keep pace with what callers have
  // read.
  scanner_.feed(out, produced);
  return produced;
}

}  // namespace marrowby::archive
