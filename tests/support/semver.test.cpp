/*
 * Tests parse_semver, semver_text and the two comparisons. The parser must accept only strict
 * syntax. Printing a parsed value must give back its text, and the core numbers, pre-release
 * identifiers and build identifiers must land in separate fields. compare_semver is a total order
 * that also ranks build metadata, while compare_semver_precedence ignores build metadata.
 */
#include "support/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marrowby {
namespace {

TEST(Semver, ParsesStrictSyntaxOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The rejected rows cover missing or extra core numbers and leading zeros in core numbers. They
  // also cover a prefix or surrounding spaces, empty identifiers and characters other than
  // letters, digits and hyphen. The rest are a second plus sign, a major one past the largest
  // 64-bit unsigned value, and non-ASCII bytes.
  const std::vector<Case> cases = {
      {"0.2.9", true},
      {"1.0.0-alpha", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x.7.z.92", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.0.0+21AF26D3----117B344092BD", true},
      {"1.0.0+007", true},  // build metadata may have leading zeros
      {"18446744073709551615.0.0", true},
      {"", false},
      {"1", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"v0.2.8", false},
      {" 0.2.8", false},
      {"0.2.8 ", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-01", false},  // numeric pre-release identifier with a leading zero
      {"1.2.3-a..b", false},
      {"1.2.3+a..b", false},
      {"1.2.3-a_b", false},
      {"1.2.3+a+b", false},
      {"1.2.-3", false},
      {"18446744073709551616.0.0", false},
      {"1.2.3-\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    // The text is printed in quotes, so leading or trailing spaces are visible when a row fails.
    EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << '"' << c.text << '"';
  }
}

TEST(Semver, CanonicalTextRoundTrips) {
  // Each text is already in canonical form, so printing the parsed value must return the same
  // string, including build metadata with leading zeros such as 007.
  for (std::string text : {"0.2.9", "1.0.0-rc.1", "1.0.0+build.7", "10.20.30-a-b.0+007.x"}) {
    auto v = parse_semver(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(semver_text(*v), text);
  }
  // Pre-release and build parts are split at dots into string vectors, and numeric identifiers
  // such as "1" are kept as text.
  auto v = parse_semver("1.2.3-rc.1+b.2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"b", "2"}));
}

// Each row is strictly ascending under the full order.
TEST(Semver, TotalOrderIncludingBuildMetadata) {
  const std::vector<std::vector<std::string>> chains = {
      // SemVer's own precedence example.
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
       "1.0.0"},
      {"0.2.8", "0.2.9-rc.1", "0.2.9", "0.2.9+1", "0.2.10", "0.3.0", "1.0.0"},
      {"1.9.0", "1.10.0", "1.11.0"},
      // Numeric identifiers compare by value, not as text.
      {"1.0.0-2", "1.0.0-10", "1.0.0-a"},
      // Build metadata: none first; digits before others; numeric by value,
      // equal values shorter text first; others by ASCII; prefix first.
      {"1.0.0", "1.0.0+1", "1.0.0+2", "1.0.0+10", "1.0.0+010", "1.0.0+A", "1.0.0+a", "1.0.0+a.1", "1.0.0+b"},
      {"1.0.0+7", "1.0.0+07", "1.0.0+007"},
      {"1.0.0-rc.1+zzz", "1.0.0+0"},  // pre-release decides before build metadata
  };
  for (const auto& chain : chains) {
    // Only neighbouring entries are compared, and both directions are checked, so a comparison
    // that merely returned nonzero for unequal versions would fail.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      auto a = parse_semver(chain[i]);
      auto b = parse_semver(chain[i + 1]);
      ASSERT_TRUE(a && b) << chain[i] << " / " << chain[i + 1];
      EXPECT_TRUE(compare_semver(*a, *b) < 0) << chain[i] << " < " << chain[i + 1];
      EXPECT_TRUE(compare_semver(*b, *a) > 0) << chain[i + 1] << " > " << chain[i];
    }
  }
  auto a = parse_semver("1.0.0+7");
  // A version still compares equal to itself when it carries build metadata.
  EXPECT_TRUE(compare_semver(*a, *a) == 0);
}

TEST(Semver, PrecedenceIgnoresBuildMetadata) {
  auto a = parse_semver("1.0.0+1");
  auto b = parse_semver("1.0.0+2");
  ASSERT_TRUE(a && b);
  // Under precedence the two versions tie, and only the full order separates them by their build
  // metadata.
  EXPECT_TRUE(compare_semver_precedence(*a, *b) == 0);
  EXPECT_TRUE(compare_semver(*a, *b) < 0);
}

}  // namespace
}  // namespace marrowby
