#pragma once
// Value-or-error-text results. Every fallible operation answers its value or a
// human-readable error text; callers pass the text on or put "Failed to ...: "
// before it.
#include <expected>
#include <string>
#include <string_view>

namespace marrowby {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

// "Failed to <what>: <error>". `what` is written without the leading "Failed to".
inline std::string failed_to(std::string_view what, std::string_view error) {
  std::string out = "Failed to ";
  out.append(what);
  out.append(": ");
  out.append(error);
  return out;
}

inline Status ok() { return {}; }

}  // namespace marrowby
