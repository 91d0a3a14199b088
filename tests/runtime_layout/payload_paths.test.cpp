/*
 * Checks that relative_payload_path turns a payload path into a relative path with forward
 * slashes, treating backslashes as separators and dropping '.' and empty parts. Otherwise it
 * refuses the path with one of three messages: for '..', for absolute or drive forms, or for an
 * empty result. sanitize_relative_payload_path answers the same way, but appends the input to the
 * message except when the path is empty.
 */
#include "runtime_layout/payload_paths.h"

#include <gtest/gtest.h>

namespace marrowby::runtime_layout {
namespace {

struct RuleCase {
  const char* input;
  // The expected generic_string of the accepted path.
  const char* relative;  // nullptr when refused
  const char* message;   // the rule's message when refused
};

class RelativePathRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RelativePathRule, AnswersComponentsOrTheRulesMessage) {
  const auto& c = GetParam();
  auto got = relative_payload_path(c.input);
  if (c.relative != nullptr) {
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->generic_string(), c.relative);
  } else {
    // On an unexpected success, the streamed path shows what was produced.
    ASSERT_FALSE(got.has_value()) << got->string();
    EXPECT_EQ(got.error(), c.message);
  }
}

// "x/C:/y" passes, so a drive form is refused only at the start. "c:\\x" and the doubled-backslash
// server path show that lower-case drives and network shares both count as absolute. "./" reduces
// to nothing and is refused as empty.
INSTANTIATE_TEST_SUITE_P(Cases, RelativePathRule,
                         ::testing::Values(RuleCase{"a\\b/./c", "a/b/c", nullptr}, RuleCase{"a//b/", "a/b", nullptr},
                                           RuleCase{"x/C:/y", "x/C:/y", nullptr},
                                           RuleCase{"a/../b", nullptr, "Payload path may not contain '..'"},
                                           RuleCase{"..", nullptr, "Payload path may not contain '..'"},
                                           RuleCase{"C:x", nullptr, "Payload path must be relative"},
                                           RuleCase{"c:\\x", nullptr, "Payload path must be relative"},
                                           RuleCase{"\\\\server\\share\\x", nullptr, "Payload path must be relative"},
                                           RuleCase{"/x", nullptr, "Payload path must be relative"},
                                           RuleCase{".", nullptr, "Payload path may not be empty"},
                                           RuleCase{"./", nullptr, "Payload path may not be empty"},
                                           RuleCase{"", nullptr, "Payload path may not be empty"}));

TEST(SanitizeRelativePayloadPath, NamesThePathExceptWhenEmpty) {
  EXPECT_EQ(sanitize_relative_payload_path("../x").error(), "Payload path may not contain '..': ../x");
  EXPECT_EQ(sanitize_relative_payload_path("C:\\x").error(), "Payload path must be relative: C:\\x");
  EXPECT_EQ(sanitize_relative_payload_path("./").error(), "Payload path may not be empty");
  EXPECT_EQ(sanitize_relative_payload_path("a/./b")->generic_string(), "a/b");
}

}  // namespace
}  // namespace marrowby::runtime_layout
