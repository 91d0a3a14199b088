#pragma once
#include <cstddef>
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

}  // namespace marrowby
