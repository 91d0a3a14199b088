#pragma once
// Semantic versions (SemVer 2.0.0), parsed strictly: three numeric parts
// without leading zeros, an optional pre-release after "-", optional build
// metadata after "+", no surrounding white space and no leading "v".
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowby {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build-metadata identifiers

  bool operator==(const SemVer&) const = default;
};

// The version, or nothing when `text` is not a strict semantic version
// (including numbers that do not fit 64 bits).
std::optional<SemVer> parse_semver(std::string_view text);

// Total order: major, minor, patch numerically; then pre-release by SemVer
// precedence (a release orders after its pre-releases); then build metadata:
// none orders before any, identifiers compare in turn (all-digit before
// others, all-digit by numeric value and on equal value the shorter text
// first, others by ASCII), and a prefix list orders first.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

// SemVer precedence alone: build metadata is ignored.
std::strong_ordering compare_semver_precedence(const SemVer& a, const SemVer& b);

// The canonical text: "major.minor.patch", then "-pre" and "+build" where
// present.
std::string semver_text(const SemVer& v);

}  // namespace marrowby
