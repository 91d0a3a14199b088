#include "support/text.h"

#include <gtest/gtest.h>

namespace marrowby {
namespace {

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x8E\xB5"));
  EXPECT_FALSE(is_valid_utf8("\xFF\xFEu\0"));
  EXPECT_FALSE(is_valid_utf8("caf\xE9"));       // Latin-1
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode("  0.3.0\t\n"), "0.3.0");
  EXPECT_EQ(trim_unicode("\xE3\x80\x80"
                         "a b"
                         "\xC2\xA0"),
            "a b");  // ideographic space, NBSP
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B"
                         "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not white space
}

TEST(Utf8, CountsScalarsAndReplacesInvalidBytes) {
  EXPECT_EQ(count_scalars("a\xC3\xA9\xF0\x9F\x8E\xB5"), 3u);
  EXPECT_EQ(to_utf8_lossy("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Ascii, LowersOnlyTheLettersAToZ) {
  EXPECT_EQ(lower_ascii("HTTPS://Ex.COM:8080/[Z]@"), "https://ex.com:8080/[z]@");
  // UTF-8 and other bytes above 0x7F stay as they are.
  EXPECT_EQ(lower_ascii("\xC3\x84\xC4\xDE"), "\xC3\x84\xC4\xDE");
}

}  // namespace
}  // namespace marrowby
