/*
 * Exercises the strict JSON readers, parse_strict_json and parse_strict_ordered_json. It checks
 * which inputs they must refuse and how the optional repeated-key rule is consulted. It also
 * covers the nesting limit, which is enforced while reading rather than afterwards, integer
 * extraction through json_uint, and the two writers, dump_pretty and dump_compact.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marrowby {
namespace {

TEST(StrictJson, RefusesWhatTheStoredFilesMustNotHold) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"text after the value", "{} x"},
      {"second value", "{}{}"},
      {"duplicate key", R"({"a":1,"a":2})"},
      {"nested duplicate key", R"({"a":{"b":1,"b":1}})"},
      {"invalid UTF-8 in a string", "{\"a\":\"\xC3\x28\"}"},
      {"empty", ""},
      {"comment", "{} // no"},
  };
  // Only has_value is checked here, so any refusal passes whatever its error text.
  for (const auto& c : cases) EXPECT_FALSE(parse_strict_json(c.text).has_value()) << c.name;
}

TEST(StrictJson, AcceptsWhiteSpaceAndSameKeyInSiblingObjects) {
  // Space, tab, CR and LF are allowed on both sides of the single value, and `k` repeats only
  // across two different objects, which does not count as a duplicate.
  auto v = parse_strict_json(" \t\r\n{\"a\":{\"k\":1},\"b\":{\"k\":2}}\n ");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)["b"]["k"], 2);
}

// The rule hears of every repeat with the way down to its object, and only
// its answer decides.
TEST(StrictJson, RepeatedKeysAreRefusedWhereTheRuleSays) {
  // Three repeats appear in reading order: `c` in the object at a[0].b, then the top-level `x`,
  // then the top-level `a`.
  const std::string text = R"({"a":[{"b":{"c":1,"c":2}}],"x":1,"x":{"c":3},"a":[]})";
  std::vector<std::pair<JsonPath, std::string>> heard;
  auto v = parse_strict_json(text, [&heard](const JsonPath& path, const std::string& key) {
    heard.emplace_back(path, key);
    // Returning false accepts the repeat, so parsing carries on and a later value replaces the
    // earlier one.
    return false;
  });
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)["x"]["c"], 3);  // the value read last
  const std::vector<std::pair<JsonPath, std::string>> expected = {
      {JsonPath{"a", std::nullopt, "b"}, "c"},
      {JsonPath{}, "x"},
      {JsonPath{}, "a"},
  };
  EXPECT_EQ(heard, expected);

  // This rule refuses only a `c` three levels down, so the top-level `x` and `a` repeats still
  // pass and the nested one at a[0].b fails the whole parse.
  auto refused = parse_strict_json(
      text, [](const JsonPath& path, const std::string& key) { return path.size() == 3 && key == "c"; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "duplicate field `c`");
  // Without a rule every repeat is refused, as before.
  EXPECT_FALSE(parse_strict_json(R"({"q":[{"r":1,"r":1}]})").has_value());
}

// `levels` arrays or objects, one inside the other.
std::string nested(std::size_t levels, bool objects) {
  // For example, nested(2, false) gives [[0]] and nested(2, true) gives {"a":{"a":0}}.
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
  text += "0";
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(StrictJson, NestingIsLimitedWhileReading) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The case wrapped in {"args":...} puts arrays already at the limit inside one more object, so
  // objects and arrays count together against a single limit.
  const Case cases[] = {
      {"arrays at the limit", nested(kMaxJsonDepth, false), true},
      {"objects at the limit", nested(kMaxJsonDepth, true), true},
      {"arrays one past the limit", nested(kMaxJsonDepth + 1, false), false},
      {"objects one past the limit", nested(kMaxJsonDepth + 1, true), false},
      {"an object inside arrays past the limit", "{\"args\":" + nested(kMaxJsonDepth, false) + "}", false},
      // Deep enough that copying or writing the value would exhaust the stack.
      {"arrays 200,000 deep", nested(200000, false), false},
      {"objects 200,000 deep", nested(200000, true), false},
      // Unclosed: refused for its depth before the missing end is seen.
      {"unclosed arrays 200,000 deep", std::string(200000, '['), false},
  };
  for (const auto& c : cases) {
    auto json = parse_strict_json(c.text);
    auto ordered = parse_strict_ordered_json(c.text);
    EXPECT_EQ(json.has_value(), c.accepted) << c.name;
    EXPECT_EQ(ordered.has_value(), c.accepted) << c.name;
    // The error text is compared only when the plain parser refused, and both parsers must give
    // the same message.
    if (!c.accepted && !json) {
      EXPECT_EQ(json.error(), "JSON nested deeper than 512 levels") << c.name;
      EXPECT_EQ(ordered.error(), "JSON nested deeper than 512 levels") << c.name;
    }
  }
  // A value at the limit survives being copied and written out again.
  auto deepest = parse_strict_ordered_json(nested(kMaxJsonDepth, false));
  // The copy, followed by dump_compact, must reproduce the input exactly, so the compact form adds
  // no white space.
  ASSERT_TRUE(deepest);
  OrderedJson copy = *deepest;
  EXPECT_EQ(dump_compact(copy), nested(kMaxJsonDepth, false));
}

TEST(StrictJson, IntegerReadsRefuseFractionsExponentsAndRange) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Every text here parses as JSON, so any failure comes from json_uint alone. 65536 is one above
  // the given maximum, and negatives, fractions, exponents (even integral ones such as 8781.0) and
  // a string of digits are all refused.
  const Case cases[] = {{"8781", true},    {"65535", true},   {"65536", false}, {"-1", false},
                        {"8781.5", false}, {"8781.0", false}, {"1e3", false},   {"\"8781\"", false}};
  for (const auto& c : cases) {
    auto v = parse_strict_json(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(json_uint(*v, 65535).has_value(), c.ok) << c.text;
  }
}

TEST(JsonWriting, PrettyFormKeepsDeclarationOrderAndRawUtf8) {
  OrderedJson o;
  o["z"] = "é/\x01";
  o["a"] = nullptr;
  // Keys come out in insertion order, z before a, and the pretty form indents by two spaces and
  // puts a space after each colon.
  EXPECT_EQ(dump_pretty(o), "{\n  \"z\": \"é/\\u0001\",\n  \"a\": null\n}");
  EXPECT_EQ(dump_compact(o), "{\"z\":\"é/\\u0001\",\"a\":null}");
}

}  // namespace
}  // namespace marrowby
