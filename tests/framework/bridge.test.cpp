// Pieces of the page bridge that need no window: the launch secret, the
// injected interface's text, menu accelerators.
#include <gtest/gtest.h>

#include "framework/menu.h"
#include "framework/script_interface.h"
#include "framework/secret.h"

using namespace marrowby;
using namespace marrowby::framework;

namespace {

// The two secrets are drawn separately, so the inequality check expects each call to give a new
// value of 64 lowercase hex characters.
TEST(LaunchSecret, IsFreshHexEachTimeAndComparesExactly) {
  auto a = new_launch_secret();
  auto b = new_launch_secret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(secrets_equal(*a, *a));
  EXPECT_FALSE(secrets_equal(*a, *b));
  // A prefix one character short must not match, so the comparison takes length into account as
  // well as content.
  EXPECT_FALSE(secrets_equal(*a, a->substr(0, 63)));
  EXPECT_FALSE(secrets_equal("", ""));  // an absent secret never matches
}

TEST(ScriptInterface, CarriesTheSecretAndLabelAsStringLiterals) {
  // The label holds a double quote, so the test can check that it is escaped with a backslash
  // inside the generated literal rather than ending it early.
  std::string source = script_interface_source("00ff", "ma\"in");
  EXPECT_NE(source.find("const SECRET = \"00ff\";"), std::string::npos);
  EXPECT_NE(source.find("const LABEL = \"ma\\\"in\";"), std::string::npos);
  EXPECT_NE(source.find("messageHandlers[\"marrowby\"]"), std::string::npos);
  // Neither argument contains '@', so any '@' in the result can only come from the template
  // itself.
  EXPECT_EQ(source.find('@'), std::string::npos) << "a placeholder was left unfilled";
}

TEST(ScriptInterface, EventDeliveryQuotesTheEventName) {
  // The event name tries to close the string and run further statements; the expected text escapes
  // every quote so the name stays one string argument, while the payload "null" is inserted
  // verbatim.
  EXPECT_EQ(event_delivery_script("a\"); alert(1); (\"", "null"),
            "(() => { const d = window.__MARROWBY_DELIVER__; if (typeof d === 'function') "
            "d(\"a\\\"); alert(1); (\\\"\", null); })();");
}

TEST(Accelerators, ParseModifiersAndKeys) {
  struct Case {
    const char* text;
    bool primary, shift, alt;
    const char* key;
  };
  // "CmdOrCtrl" and "Ctrl" both set primary, a '+' after the separator is read as the key, and
  // modifier names ignore case, as "alt+F4" shows.
  const Case cases[] = {
      {"CmdOrCtrl+=", true, false, false, "="}, {"CmdOrCtrl+-", true, false, false, "-"},
      {"CmdOrCtrl+0", true, false, false, "0"}, {"CmdOrCtrl++", true, false, false, "+"},
      {"Ctrl+Shift+Z", true, true, false, "Z"}, {"alt+F4", false, false, true, "F4"},
      {"F11", false, false, false, "F11"},
  };
  for (const auto& c : cases) {
    auto acc = parse_accelerator(c.text);
    ASSERT_TRUE(acc) << c.text << ": " << acc.error();
    EXPECT_EQ(acc->primary, c.primary) << c.text;
    EXPECT_EQ(acc->shift, c.shift) << c.text;
    EXPECT_EQ(acc->alt, c.alt) << c.text;
    EXPECT_EQ(acc->key, c.key) << c.text;
  }
  // An unknown modifier, a missing key after the separator and empty text are all refused.
  EXPECT_FALSE(parse_accelerator("Hyper+X"));
  EXPECT_FALSE(parse_accelerator("Ctrl+"));
  EXPECT_FALSE(parse_accelerator(""));
}

}  // namespace
