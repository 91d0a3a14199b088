// The arguments of the window and dialog operations, decoded alike for every
// window backend, and the dialogs' answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/dialogs.h"
#include "framework/window_ops.h"

using namespace marrowby;
using namespace marrowby::framework;

namespace {

TEST(WindowOperations, ActOnTheLabelledWindowOrMain) {
  // A missing or non-string label, or arguments that are not an object, fall back to "main"
  // instead of failing.
  EXPECT_EQ(target_window_label(Args("window:title", {{"label", "settings"}})), "settings");
  EXPECT_EQ(target_window_label(Args("window:title", OrderedJson::object())), "main");
  EXPECT_EQ(target_window_label(Args("window:title", {{"label", 7}})), "main");
  EXPECT_EQ(target_window_label(Args("window:title", OrderedJson::array())), "main");
}

TEST(WindowOperations, SizesAreObjectsOfTwoNumbers) {
  struct Case {
    OrderedJson args;
    std::optional<LogicalSize> size;  // none: refused
  };
  // Fractions are truncated toward zero (800.9 gives 800, -2147483648.9 gives -2147483648), but
  // anything outside the int range is refused; 2147483648.0 is one past the maximum and fails,
  // while 2147483647.9 truncates to the maximum.
  const Case cases[] = {
      {{{"size", {{"width", 1440}, {"height", 900}}}}, LogicalSize{1440, 900}},
      {{{"size", {{"width", 800.9}, {"height", 600.2}}}}, LogicalSize{800, 600}},
      {{{"size", {{"width", 800}}}}, std::nullopt},
      {{{"size", {{"width", "800"}, {"height", 600}}}}, std::nullopt},
      {{{"size", OrderedJson::array({800, 600})}}, std::nullopt},
      {{{"size", nullptr}}, std::nullopt},
      {OrderedJson::object(), std::nullopt},
      // Beyond what an int holds: refused rather than converted.
      {{{"size", {{"width", 1e300}, {"height", 600}}}}, std::nullopt},
      {{{"size", {{"width", 800}, {"height", -1e300}}}}, std::nullopt},
      {{{"size", {{"width", 2147483648.0}, {"height", 600}}}}, std::nullopt},
      {{{"size", {{"width", 2147483647.9}, {"height", -2147483648.9}}}}, LogicalSize{2147483647, -2147483647 - 1}},
  };
  for (const auto& c : cases) {
    auto size = read_logical_size(Args("window:set_size", c.args), "size");
    if (c.size) {
      ASSERT_TRUE(size) << c.args.dump() << ": " << size.error();
      EXPECT_EQ(*size, *c.size) << c.args.dump();
    } else {
      ASSERT_FALSE(size) << c.args.dump();
      EXPECT_TRUE(size.error().starts_with("invalid args `size` for command `window:set_size`: ")) << size.error();
    }
  }
  // A number in place of an object gets this exact text.
  EXPECT_EQ(read_logical_size(Args("window:set_size", {{"size", 3}}), "size").error(),
            "invalid args `size` for command `window:set_size`: expected an object with numbers width and height");
}

TEST(WindowOperations, ANullMinimumSizeClearsIt) {
  // Null gives a present result holding no size, meaning clear; a missing key is an error rather
  // than a clear.
  auto cleared = read_optional_logical_size(Args("window:set_min_size", {{"size", nullptr}}), "size");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(cleared->has_value());
  auto set =
      read_optional_logical_size(Args("window:set_min_size", {{"size", {{"width", 800}, {"height", 600}}}}), "size");
  ASSERT_TRUE(set && *set);
  EXPECT_EQ(**set, (LogicalSize{800, 600}));
  EXPECT_FALSE(read_optional_logical_size(Args("window:set_min_size", OrderedJson::object()), "size"));
}

TEST(Dialogs, MessageDialogsNeedATextAndReadTheirStyle) {
  auto plain = read_message_dialog(Args("dialog:message", {{"message", "Saved"}}));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->message, "Saved");
  // An absent title stays empty, kind defaults to info and buttons to ok.
  EXPECT_FALSE(plain->title);
  EXPECT_EQ(plain->kind, MessageKind::info);
  EXPECT_EQ(plain->buttons, MessageButtons::ok);

  auto styled = read_message_dialog(Args(
      "dialog:message", {{"message", "Delete?"}, {"title", "Library"}, {"kind", "warning"}, {"buttons", "yes_no"}}));
  ASSERT_TRUE(styled) << styled.error();
  EXPECT_EQ(styled->title, "Library");
  EXPECT_EQ(styled->kind, MessageKind::warning);
  EXPECT_EQ(styled->buttons, MessageButtons::yes_no);

  auto unknown = read_message_dialog(
      Args("dialog:message", {{"message", "x"}, {"title", nullptr}, {"kind", "fatal"}, {"buttons", "maybe"}}));
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->kind, MessageKind::info);
  EXPECT_EQ(unknown->buttons, MessageButtons::ok);

  struct Refused {
    OrderedJson args;
    const char* error;
  };
  // Only a missing message or a kind that is not a string is refused; the text names the JSON type
  // and value found.
  const Refused refused[] = {
      {OrderedJson::object(),
       "invalid args `message` for command `dialog:message`: command dialog:message missing required key message"},
      {{{"message", "x"}, {"kind", 2}},
       "invalid args `kind` for command `dialog:message`: invalid type: integer `2`, expected a string"},
  };
  for (const auto& r : refused) {
    auto request = read_message_dialog(Args("dialog:message", r.args));
    ASSERT_FALSE(request) << r.args.dump();
    EXPECT_EQ(request.error(), r.error);
  }
}

TEST(Dialogs, FileDialogsChooseOneOrSeveralAndSaveOnlyOne) {
  const OrderedJson many = {{"title", "Stems"}, {"multiple", true}, {"directory", true}, {"defaultPath", "/music"}};
  const auto open = read_file_dialog(FileDialogAction::open, Args("dialog:open", many));
  EXPECT_EQ(open.title, "Stems");
  EXPECT_TRUE(open.multiple);
  EXPECT_TRUE(open.directory);
  EXPECT_EQ(open.default_path, "/music");
  // The same arguments are read for save, where multiple and directory are forced false even when
  // requested.
  const auto save = read_file_dialog(FileDialogAction::save, Args("dialog:save", many));
  EXPECT_FALSE(save.multiple);
  EXPECT_FALSE(save.directory);
  // Values of the wrong type are ignored here: a string for multiple reads as false, and a number
  // for title as empty text.
  const auto lenient =
      read_file_dialog(FileDialogAction::open, Args("dialog:open", {{"multiple", "yes"}, {"title", 1}}));
  EXPECT_FALSE(lenient.multiple);
  EXPECT_EQ(lenient.title, "");

  const std::vector<std::string> two = {"/a.wav", "/b.wav"};
  struct Case {
    const char* name;
    FileDialogRequest request;
    std::optional<std::vector<std::string>> chosen;
    OrderedJson answer;
  };
  // Cancel gives null; with several allowed the answer is the whole list, an empty array when
  // nothing was chosen; with one allowed it is the first path, or null for an empty list.
  const Case cases[] = {
      {"cancelled", open, std::nullopt, nullptr},
      {"several chosen", open, two, OrderedJson(two)},
      {"several allowed, none chosen", open, std::vector<std::string>{}, OrderedJson::array()},
      {"one allowed", save, two, "/a.wav"},
      {"one allowed, none chosen", save, std::vector<std::string>{}, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(file_dialog_answer(c.request, c.chosen), c.answer) << c.name;
}

}  // namespace
