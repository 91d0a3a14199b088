/*
 * Parses semantic versions strictly and orders them. Parsing splits off the build metadata at the
 * first '+', then the pre-release at the first '-' of what is left, then three dot-separated
 * numbers. Comparison applies SemVer precedence first, then an extra total order on build
 * metadata, so versions that differ only in build still compare unequal. semver_text writes the
 * parts back in the same layout.
 */
#include "support/semver.h"

#include <charconv>

namespace marrowby {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  // "0" is accepted, "01" is not.
  if (s.size() > 1 && s.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  // from_chars reports an error for values above UINT64_MAX, which turns into nothing here.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits on '.'; every identifier must be non-empty and made of [0-9A-Za-z-].
// Numeric pre-release identifiers may not have leading zeros.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // Catches an empty list, a leading or trailing dot and "..".
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!is_ident_char(c)) return std::nullopt;
    // Build identifiers such as "007" keep their zeros. Mixed identifiers such as "0a" are not
    // numeric, so the rule does not apply to them.
    if (pre_release && all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Two all-digit texts by numeric value, whatever their length.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // With leading zeros stripped, the longer digit string is larger. At equal length, byte order
  // equals numeric order. Example: "010" against "9" compares "10" with "9" and answers greater.
  // This works for numbers of any size.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b, bool build) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    auto c = compare_numeric(a, b);
    if (c != 0 || !build) return c;
    return a.size() <=> b.size();  // "7" before "007"
  }
  // All-digit identifiers order before alphanumeric ones, whichever the text.
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b, bool build) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto c = compare_identifier(a[i], b[i], build);
    if (c != 0) return c;
  }
  // When every shared identifier is equal, the shorter list comes first: ["alpha"] before
  // ["alpha","1"].
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  // '+' is split off first, so the hyphen in "1.0.0+b-c" belongs to the build "b-c". Likewise
  // "1.0.0-a-b" has the pre-release "a-b".
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  SemVer v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto n = parse_number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return std::nullopt;
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare_semver_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release ranks above the same version with one.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  return compare_lists(a.pre, b.pre, false);
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = compare_semver_precedence(a, b); c != 0) return c;
  // Equal precedence and no build orders first: 1.0.0 comes before 1.0.0+x.
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_lists(a.build, b.build, true);
}

std::string semver_text(const SemVer& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  auto append = [&out](char sep, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    out += sep;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) out += '.';
      out += ids[i];
    }
  };
  append('-', v.pre);
  append('+', v.build);
  return out;
}

}  // namespace marrowby
