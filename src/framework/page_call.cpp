/*
 * Turns a posted message into an invocation only after the launch secret and the calling page
 * pass, and reads the argument text only then.
 */
#include "framework/page_call.h"

#include "framework/gate.h"
#include "framework/secret.h"
#include "support/json.h"

namespace marrowby::framework {

Result<Invocation> read_page_call(const PostedMessage& message, std::string_view launch_secret,
                                  const PageCallSite& site) {
  if (!message.is_object()) return fail(failed_to("read the command call", "the message is not an object"));

  const std::optional<std::string> secret = message.text("secret");
  std::optional<std::string> cmd = message.text("cmd");
  // All three failures give one refusal text, so the page cannot tell which check failed; the
  // secret is compared through secrets_equal.
  if (!secret || !secrets_equal(*secret, launch_secret) || !site.app_page)
    return fail(not_allowed_text(cmd.value_or("")));
  if (!cmd) return fail(failed_to("read the command call", "the message names no command"));

  Invocation inv;
  inv.command = std::move(*cmd);
  inv.origin = CallOrigin{site.window_label, true};
  if (message.has("args")) {
    std::optional<std::string> text = message.text("args");
    if (!text) return fail(failed_to("read the arguments of command " + inv.command, "they are not JSON text"));
    auto args = parse_strict_ordered_json(*text);
    if (!args) return fail(failed_to("read the arguments of command " + inv.command, args.error()));
    // Valid JSON that is not an object, such as "[1]", is dropped, leaving the arguments as the
    // invocation starts them.
    if (args->is_object()) inv.args = std::move(*args);
  }
  if (inv.command.starts_with("window:")) inv.args["label"] = site.window_label;
  return inv;
}

}  // namespace marrowby::framework
