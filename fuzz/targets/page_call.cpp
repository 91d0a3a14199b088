// What a framed page can post to the command bridge: the message's fields,
// the argument text read with its nesting limit, and the argument readers
// the window and dialog operations use on what comes out.
//
// Input: one flags byte, then the secret, a NUL, the command name, a NUL,
// and the argument text (the rest, any bytes).
#include <optional>
#include <string>

#include "framework/command.h"
#include "framework/dialogs.h"
#include "framework/invoke.h"
#include "framework/page_call.h"
#include "framework/window_ops.h"
#include "fuzz_support.h"

using namespace marrowby;
using namespace marrowby::framework;

namespace {

constexpr std::string_view kLaunchSecret = "fuzz-launch-secret";

enum Flag : std::uint8_t {
  kNotObject = 1 << 0,
  kSecretMissing = 1 << 1,  // else a string
  kCmdMissing = 1 << 2,
  kArgsMissing = 1 << 3,
  kArgsNotText = 1 << 4,  // present but a number, say
  kForeignPage = 1 << 5,
  kWrongSecret = 1 << 6,  // the posted secret as given; else the launch secret
};

class FuzzMessage final : public PostedMessage {
 public:
  FuzzMessage(std::uint8_t flags, std::string secret, std::string cmd, std::string args)
      : flags_(flags), secret_(std::move(secret)), cmd_(std::move(cmd)), args_(std::move(args)) {}
  bool is_object() const override { return !(flags_ & kNotObject); }
  bool has(std::string_view field) const override {
    if (field == "secret") return !(flags_ & kSecretMissing);
    if (field == "cmd") return !(flags_ & kCmdMissing);
    if (field == "args") return !(flags_ & kArgsMissing);
    return false;
  }
  std::optional<std::string> text(std::string_view field) const override {
    if (!has(field)) return std::nullopt;
    if (field == "secret") return (flags_ & kWrongSecret) ? secret_ : std::string(kLaunchSecret);
    if (field == "cmd") return cmd_;
    if (field == "args" && !(flags_ & kArgsNotText)) return args_;
    return std::nullopt;
  }

 private:
  std::uint8_t flags_;
  std::string secret_, cmd_, args_;
};

void read_arguments(const Invocation& call) {
  const Args args(call.command, call.args);
  for (std::string_view key : {"label", "title", "message", "path", "value"}) {
    (void)args.require(key);
    (void)args.text(key);
    (void)args.boolean(key);
    (void)args.number(key);
    (void)args.optional_text(key);
  }
  (void)target_window_label(args);
  (void)read_logical_size(args, "size");
  (void)read_optional_logical_size(args, "size");
  (void)read_message_dialog(args);
  const auto open = read_file_dialog(FileDialogAction::open, args);
  (void)file_dialog_answer(open, std::vector<std::string>{"/a", "/b"});
  (void)read_file_dialog(FileDialogAction::save, args);
  (void)encode_reply(Result<OrderedJson>(call.args));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest = fuzz::as_text(data + 1, size - 1);
  auto next_field = [&rest] {
    const std::size_t end = rest.find('\0');
    std::string field(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return field;
  };
  std::string secret = next_field();
  std::string cmd = next_field();
  const FuzzMessage message(flags, std::move(secret), std::move(cmd), std::string(rest));
  const PageCallSite site{"main", !(flags & kForeignPage)};

  auto call = read_page_call(message, kLaunchSecret, site);
  const bool trusted = message.is_object() && message.text("secret") == kLaunchSecret && site.app_page;
  fuzz::require(!call || trusted, "only the application's page with the launch secret gets a call through");
  if (!call) {
    (void)encode_reply(Result<OrderedJson>(std::unexpected(call.error())));
    return 0;
  }
  fuzz::require(call->args.is_object(), "a call's arguments are an object");
  if (call->command.starts_with("window:"))
    fuzz::require(call->args.value("label", "") == "main", "a window operation acts on the calling window");
  read_arguments(*call);
  return 0;
}
