#pragma once
// The arguments of the window operations ("window:…") that every window
// backend decodes alike. The page call reader sets `label` to the calling
// window, whatever the page sent.
#include <optional>
#include <string>
#include <string_view>

#include "framework/command.h"
#include "support/result.h"

namespace marrowby::framework {

// A size in logical pixels, fractions dropped.
struct LogicalSize {
  int width = 0;
  int height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// The window the operation acts on: the `label` text, "main" without one.
std::string target_window_label(const Args& args);

// The object under `key` with numbers `width` and `height`; a missing key or
// another shape is the "invalid args" rejection.
Result<LogicalSize> read_logical_size(const Args& args, std::string_view key);

// As read_logical_size, but null under `key` reads as none (no size).
Result<std::optional<LogicalSize>> read_optional_logical_size(const Args& args, std::string_view key);

}  // namespace marrowby::framework
