/*
 * Walks UTF-8 text one scalar at a time with a single strict decoder. Each public function handles
 * a malformed sequence in its own way: validation stops, leading trimming stops, trailing trimming
 * and counting treat each bad byte as one non-space scalar, and the lossy copy replaces it.
 */
#include "support/text.h"

#include <cstdint>

namespace marrowby {
namespace {

// Decodes one scalar at `i`; answers its length, or 0 when the sequence is
// not well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF
// are refused).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // The lead byte's high bits give the length. A stray continuation byte (10xxxxxx) or a byte from
  // 0xF8 up reaches the final else.
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else return 0;
  // A sequence cut off by the end of the text is malformed.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms decode below their length's minimum: C0 80 gives 0, which is below 0x80, so it
  // is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // Also covers U+2000 to U+200A.
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_one(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string trim_unicode(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  // Leading.
  while (begin < end) {
    char32_t cp;
    std::size_t n = decode_one(s, begin, cp);
    // A malformed sequence stops leading trimming, so it stays in the result.
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // Trailing: walk scalars forward and remember where the last non-space ended.
  std::size_t last_end = begin;
  for (std::size_t i = begin; i < end;) {
    char32_t cp;
    std::size_t n = decode_one(s, i, cp);
    // A malformed byte counts as one non-space scalar, so nothing from it on is trimmed as
    // trailing space.
    if (n == 0) n = 1, cp = 0xFFFD;
    i += n;
    if (!is_white_space(cp)) last_end = i;
  }
  return std::string(s.substr(begin, last_end - begin));
}

std::size_t count_scalars(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_one(s, i, cp);
    // Each malformed byte counts as one scalar.
    i += n ? n : 1;
    ++count;
  }
  return count;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_one(s, i, cp);
    if (n == 0) {
      // One U+FFFD per malformed byte: a truncated E2 82 becomes two replacements.
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// On POSIX, string() gives the path's native bytes unchanged.
std::string shown(const std::filesystem::path& path) { return to_utf8_lossy(path.string()); }

}  // namespace marrowby
