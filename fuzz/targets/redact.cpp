// The redactor that every stored or sent issue text passes through. Its
// answer must be valid UTF-8 within the asked length, whatever it is given.
#include <optional>
#include <string>
#include <utility>

#include "fuzz_support.h"
#include "issue_reporting/redact.h"

using namespace marrowby;
namespace ir = marrowby::issue_reporting;

namespace {

// The count of Unicode scalar values, or none when `text` is not valid UTF-8.
std::optional<std::size_t> utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) n = 1, cp = b;
    else if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F;
    else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F;
    else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07;
    else return std::nullopt;
    if (i + n > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += n;
  }
  return count;
}

void check_text(std::string_view out, std::string_view what) { fuzz::require(utf8_length(out).has_value(), what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the length limit, the rest is the text.
  static constexpr std::size_t kLimits[] = {
      ir::kMessageLimit, ir::kDetailLimit, ir::kShortValueLimit, ir::kBreadcrumbLimit, ir::kEnvironmentLimit, 0, 1, 7};
  const std::size_t limit = kLimits[data[0] % std::size(kLimits)];
  const std::string_view text = fuzz::as_text(data + 1, size - 1);

  const std::string out = ir::redact_issue_text(text, limit);
  const auto length = utf8_length(out);
  fuzz::require(length.has_value(), "the redacted text is valid UTF-8");
  const std::size_t marker = *utf8_length(ir::kTruncatedMarker);
  fuzz::require(*length <= limit || (out.ends_with(ir::kTruncatedMarker) && *length == limit + marker),
                "the redacted text keeps to its limit");
  fuzz::require(limit > 0 || out.empty(), "a limit of 0 gives the empty text");

  // The single steps promise valid UTF-8 only for valid input.
  if (!utf8_length(text)) return 0;
  check_text(ir::redact_url_secrets(text), "URL secrets redaction keeps the text valid UTF-8");
  for (auto [marker_text, separator] : {std::pair{"/home/", "/"}, std::pair{"C:\\Users\\", "\\"}})
    check_text(ir::redact_user_paths(text, marker_text, separator), "user path redaction keeps the text valid UTF-8");
  return 0;
}
