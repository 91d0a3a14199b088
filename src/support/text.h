#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace marrowby {

bool is_valid_utf8(std::string_view bytes);

// Trims every Unicode White_Space character from both ends (UTF-8 input).
std::string trim_unicode(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_scalars(std::string_view text);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// A path as it appears in a message: its bytes as UTF-8, invalid sequences
// replaced as to_utf8_lossy does.
std::string shown(const std::filesystem::path& path);

// A-Z lowered to a-z; every other byte, UTF-8 included, as it is, whatever
// the locale.
std::string lower_ascii(std::string_view text);

}  // namespace marrowby
