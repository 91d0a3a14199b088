// Reading a message posted to the shell's message handler: the secret before
// anything else, the arguments only from the application's own page, and
// read under the nesting limit.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "framework/page_call.h"

using namespace marrowby;
using namespace marrowby::framework;

namespace {

// The secret every accepted call must carry: 64 characters, so the wrong-secret case differs from
// it in content and the prefix case differs in length only.
const std::string kSecret(64, 'a');

// A posted object whose fields are texts (or, as none, values of another
// kind); remembers which fields were looked at.
class FakeMessage : public PostedMessage {
 public:
  // Each field maps a name to its text, or to std::nullopt for a field that is present but holds
  // no text; passing object as false makes is_object answer no, whatever the fields hold.
  FakeMessage(std::map<std::string, std::optional<std::string>> fields, bool object = true)
      : fields_(std::move(fields)), object_(object) {}
  bool is_object() const override { return object_; }
  // Records the field as touched even when it is absent, so asking whether "args" exists counts as
  // reading it.
  bool has(std::string_view field) const override {
    touched_.insert(std::string(field));
    return fields_.count(std::string(field)) > 0;
  }
  // Answers nullopt both for a missing field and for a field that is no text, and records the look
  // either way.
  std::optional<std::string> text(std::string_view field) const override {
    touched_.insert(std::string(field));
    auto it = fields_.find(std::string(field));
    return it == fields_.end() ? std::nullopt : it->second;
  }
  // The refusal test uses this to prove that "args" was never asked for, by has or by text.
  bool touched(const std::string& field) const { return touched_.count(field) > 0; }

 private:
  std::map<std::string, std::optional<std::string>> fields_;
  bool object_;
  // Mutable because has and text are const overrides that must still record each look.
  mutable std::set<std::string> touched_;
};

// Builds an object whose field "a" holds `levels` nested arrays: for example, levels 2 gives
// {"a":[[]]}, which is three levels counting the outer object.
std::string nested_arrays(std::size_t levels) {
  return "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// A call site in the window labelled "main" whose page is the application's own; the refusal table
// flips the second field to false to get a foreign page.
const PageCallSite kAppPage{"main", true};

TEST(PageCall, MessagesWithoutTheSecretAreRefusedBeforeTheirArgumentsAreRead) {
  // Deep enough to take the shell down if anything walked or copied it.
  const std::string deep = nested_arrays(200000);
  struct Case {
    const char* name;
    FakeMessage message;
    PageCallSite site;
    std::string error;
  };
  // Every refusal but one names the command in the ACL text; with no "cmd" field the name is
  // empty, which leaves two spaces in the message. Only the non-object message gets a read error,
  // and it comes even though it carries the right secret.
  const Case cases[] = {
      {"no secret", FakeMessage({{"cmd", "get_startup_info"}, {"args", deep}}), kAppPage,
       "Command get_startup_info not allowed by ACL"},
      {"a wrong secret", FakeMessage({{"secret", std::string(64, 'b')}, {"cmd", "start_services"}, {"args", deep}}),
       kAppPage, "Command start_services not allowed by ACL"},
      {"a prefix of the secret",
       FakeMessage({{"secret", kSecret.substr(0, 32)}, {"cmd", "audio_play"}, {"args", deep}}), kAppPage,
       "Command audio_play not allowed by ACL"},
      {"a secret that is no text", FakeMessage({{"secret", std::nullopt}, {"cmd", "audio_play"}, {"args", deep}}),
       kAppPage, "Command audio_play not allowed by ACL"},
      {"no name either", FakeMessage({{"args", deep}}), kAppPage, "Command  not allowed by ACL"},
      {"the right secret from a page that is not the application's",
       FakeMessage({{"secret", kSecret}, {"cmd", "get_startup_info"}, {"args", deep}}), PageCallSite{"main", false},
       "Command get_startup_info not allowed by ACL"},
      {"not an object", FakeMessage({{"secret", kSecret}, {"cmd", "get_startup_info"}, {"args", deep}}, false),
       kAppPage, "Failed to read the command call: the message is not an object"},
  };
  for (const auto& c : cases) {
    auto call = read_page_call(c.message, kSecret, c.site);
    ASSERT_FALSE(call) << c.name;
    EXPECT_EQ(call.error(), c.error) << c.name;
    // The point of the table: whichever way the call is refused, the 200000-level argument text is
    // never looked at.
    EXPECT_FALSE(c.message.touched("args")) << c.name << ": the arguments were read";
  }
}

TEST(PageCall, ArgumentsFromTheApplicationPageAreReadUnderTheNestingLimit) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> fields;
    std::string error;
  };
  // With the right secret from the application's page, the arguments are read and their errors
  // name the command. 60000 levels is far past the 512-level limit, and a missing command name
  // fails here instead of as an ACL refusal.
  const Case cases[] = {
      {"arguments nested past the limit",
       {{"secret", kSecret}, {"cmd", "audio_seek"}, {"args", nested_arrays(60000)}},
       "Failed to read the arguments of command audio_seek: JSON nested deeper than 512 levels"},
      {"arguments that are not text",
       {{"secret", kSecret}, {"cmd", "audio_seek"}, {"args", std::nullopt}},
       "Failed to read the arguments of command audio_seek: they are not JSON text"},
      {"arguments with a repeated key",
       {{"secret", kSecret}, {"cmd", "audio_seek"}, {"args", R"({"positionSeconds":1,"positionSeconds":2})"}},
       "Failed to read the arguments of command audio_seek: duplicate field `positionSeconds`"},
      {"no command name",
       {{"secret", kSecret}, {"args", "{}"}},
       "Failed to read the command call: the message names no command"},
  };
  for (const auto& c : cases) {
    auto call = read_page_call(FakeMessage(c.fields), kSecret, kAppPage);
    ASSERT_FALSE(call) << c.name;
    EXPECT_EQ(call.error(), c.error) << c.name;
  }

  // Truncated JSON: only the prefix is checked, because the parser's own description follows it.
  auto broken =
      read_page_call(FakeMessage({{"secret", kSecret}, {"cmd", "audio_seek"}, {"args", "{\"a\":"}}), kSecret, kAppPage);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to read the arguments of command audio_seek: ")) << broken.error();
}

TEST(PageCall, AcceptedCallsCarryTheirArgumentsAndTheCallingWindow) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> fields;
    OrderedJson args;
  };
  // 511 arrays in the argument object: 512 levels in all.
  const std::string at_limit = std::string(511, '[') + std::string(511, ']');
  // A missing argument field and arrays both become an empty object, and the window operation's
  // "label" is replaced with the calling window's label, "main", whatever the page sent.
  const Case cases[] = {
      {"an argument object",
       {{"secret", kSecret}, {"cmd", "audio_seek"}, {"args", R"({"positionSeconds":1.5})"}},
       {{"positionSeconds", 1.5}}},
      {"no arguments", {{"secret", kSecret}, {"cmd", "audio_play"}}, OrderedJson::object()},
      {"arguments that are not an object",
       {{"secret", kSecret}, {"cmd", "audio_play"}, {"args", "[1,2]"}},
       OrderedJson::object()},
      {"arguments at the nesting limit",
       {{"secret", kSecret}, {"cmd", "log_browser_event"}, {"args", "{\"m\":" + at_limit + "}"}},
       {{"m", OrderedJson::parse(at_limit)}}},
      // Window operations act on the window the call came from.
      {"a window operation naming another window",
       {{"secret", kSecret}, {"cmd", "window:set_size"}, {"args", R"({"label":"other","size":null})"}},
       {{"label", "main"}, {"size", nullptr}}},
  };
  for (const auto& c : cases) {
    auto call = read_page_call(FakeMessage(c.fields), kSecret, kAppPage);
    ASSERT_TRUE(call) << c.name << ": " << call.error();
    // The command comes straight from the "cmd" field, which every case here supplies.
    EXPECT_EQ(call->command, *c.fields.at("cmd")) << c.name;
    EXPECT_EQ(call->args, c.args) << c.name;
    // The origin is taken from the call site, not from the message.
    EXPECT_EQ(call->origin.window_label, "main") << c.name;
    EXPECT_TRUE(call->origin.local) << c.name;
  }
}

}  // namespace
