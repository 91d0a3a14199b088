#pragma once
// From a page's call to a command's answer.
//
// `dispatch_command` is the command dispatcher: it matches the name exactly
// against the command table and, for a known name, starts the command as a
// task on the host's runtime and returns true at once; the task decodes its
// own arguments and answers once. Unknown names start nothing.
// `run_command_here` matches the same way and runs the command on the calling
// thread, answering before it returns: for a caller that would only wait for
// the answer.
//
// `CommandRouter` puts the gate in front: calls that are not proven to come
// from the application's own page, and names the capability does not grant,
// are refused before any handler runs ("Command {} not allowed by ACL");
// names that no handler serves are refused as "Command {} not found".
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/command.h"
#include "framework/context.h"
#include "framework/gate.h"
#include "support/json.h"
#include "support/result.h"

namespace marrowby::framework {

struct Invocation {
  std::string command;
  OrderedJson args = OrderedJson::object();
  CallOrigin origin;
};

// Receives the answer of one call exactly once: the value or error text, or
// nothing when the call was abandoned and will never answer (restart).
using ReplyFn = std::function<void(std::optional<Result<OrderedJson>>)>;

bool dispatch_command(const CommandTable& table, Invocation invocation, const AppHandle& app, ReplyFn reply);
bool run_command_here(const CommandTable& table, Invocation invocation, const AppHandle& app, const ReplyFn& reply);

class CommandRouter {
 public:
  // `commands`: the application's command table; `operations`: framework and
  // plugin operations keyed "<area>:<operation>".
  CommandRouter(std::shared_ptr<const CommandTable> commands, std::shared_ptr<const CommandTable> operations,
                std::shared_ptr<const ResolvedCapability> capability);

  // Checks the call and starts it; `reply` is called once, possibly on
  // another thread (never, for an abandoned call).
  void route(Invocation invocation, const AppHandle& app, ReplyFn reply) const;

  const CommandTable& commands() const { return *commands_; }
  const CommandTable& operations() const { return *operations_; }
  const ResolvedCapability& capability() const { return *capability_; }

 private:
  std::shared_ptr<const CommandTable> commands_;
  std::shared_ptr<const CommandTable> operations_;
  std::shared_ptr<const ResolvedCapability> capability_;
};

// The answer as the page's bridge carries it: {"ok": value} or {"err": text}.
std::string encode_reply(const Result<OrderedJson>& answer);

}  // namespace marrowby::framework
