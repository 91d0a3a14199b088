#pragma once
// Reading a call that a page posted to the shell's script message handler.
//
// The global script interface posts one object per call:
//   { secret: <the launch secret>, cmd: <name>, args: <the argument object as JSON text> }
// Every frame of the web view can post to the handler, framed pages from
// other origins included, so the message is untrusted until its secret
// matches: the secret (and the name, for the refusal text) is read first, and
// the arguments are not read at all unless it matches and the calling page is
// one of the application's own. The argument text is then read with the
// strict JSON reader and its nesting limit, and moved into the invocation.
//
// Refusals, answered to the page as the call's error text:
//   a message that is not an object    "Failed to read the command call: the message is not an object"
//   a missing or wrong secret, or a    "Command {cmd} not allowed by ACL" (the name as posted,
//   page that is not the application's  empty when there is none)
//   no command name                    "Failed to read the command call: the message names no command"
//   arguments that are not text, or    "Failed to read the arguments of command {cmd}: <reason>"
//   not JSON, or nested too deep
// Missing arguments, and arguments that are JSON but not an object, read as an
// empty object.
#include <optional>
#include <string>
#include <string_view>

#include "framework/invoke.h"
#include "support/result.h"

namespace marrowby::framework {

// One posted message, read field by field (so that a field that is never
// asked for is never converted).
class PostedMessage {
 public:
  virtual ~PostedMessage() = default;
  virtual bool is_object() const = 0;
  virtual bool has(std::string_view field) const = 0;
  // The field's text; none when the field is missing or is not a string.
  virtual std::optional<std::string> text(std::string_view field) const = 0;
};

// Where the message arrived: the calling window and whether the page shown
// in it is one of the application's own.
struct PageCallSite {
  std::string window_label;
  bool app_page = false;
};

// The invocation to route (from a proven local caller), or the refusal text.
// Window operations ("window:…") get the calling window's label as their
// `label` argument, whatever the page sent.
Result<Invocation> read_page_call(const PostedMessage& message, std::string_view launch_secret,
                                  const PageCallSite& site);

}  // namespace marrowby::framework
