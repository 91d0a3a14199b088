/*
 * Turns an invocation into a reply: the router refuses calls from outside the local page, unknown
 * names and ungranted names, then dispatch starts a copy of the handler as a task. Each run
 * catches exceptions into error replies and watches a thread-local flag through which the command
 * may abandon its reply.
 */
#include "framework/invoke.h"

#include <exception>

namespace marrowby::framework {

namespace detail {
namespace {
// Points at the running command's flag; null outside any command, so abandoning there does
// nothing.
thread_local bool* current_abandoned = nullptr;
}

void abandon_current_reply() {
  if (current_abandoned) *current_abandoned = true;
}
}  // namespace detail

namespace {

// Runs one command on the calling thread and hands its answer on. The
// arguments move into the command's Args: a copy would recurse once per level
// of nesting.
void run_command(const CommandFn& fn, Invocation inv, const AppHandle& app, const ReplyFn& reply) {
  bool abandoned = false;
  // Saved and restored, so a command run nested inside another on the same thread does not clear
  // the outer one's flag.
  bool* previous = detail::current_abandoned;
  detail::current_abandoned = &abandoned;
  std::optional<Result<OrderedJson>> answer;
  try {
    Args args(std::move(inv.command), std::move(inv.args));
    answer = fn(args, app);
  } catch (const std::exception& e) {
    answer = fail(std::string(e.what()));
  } catch (...) {
    answer = fail(std::string("command failed"));
  }
  detail::current_abandoned = previous;
  // An abandoned call replies with nothing, even if the command also produced an answer.
  if (abandoned) {
    reply(std::nullopt);
    return;
  }
  reply(std::move(answer));
}

}  // namespace

bool dispatch_command(const CommandTable& table, Invocation invocation, const AppHandle& app, ReplyFn reply) {
  const CommandFn* found = table.find(invocation.command);
  if (!found) return false;
  // The task owns a copy of the function, so the table may go away before
  // the command ends.
  app.spawn([fn = *found, inv = std::move(invocation), app, reply = std::move(reply)]() mutable {
    run_command(fn, std::move(inv), app, reply);
  });
  return true;
}

bool run_command_here(const CommandTable& table, Invocation invocation, const AppHandle& app, const ReplyFn& reply) {
  const CommandFn* found = table.find(invocation.command);
  if (!found) return false;
  run_command(*found, std::move(invocation), app, reply);
  return true;
}

CommandRouter::CommandRouter(std::shared_ptr<const CommandTable> commands,
                             std::shared_ptr<const CommandTable> operations,
                             std::shared_ptr<const ResolvedCapability> capability)
    : commands_(std::move(commands)), operations_(std::move(operations)), capability_(std::move(capability)) {}

void CommandRouter::route(Invocation inv, const AppHandle& app, ReplyFn reply) const {
  const std::string& name = inv.command;
  // Non-local calls are refused before any lookup, so they learn nothing about which names exist.
  if (!inv.origin.local) {
    reply(Result<OrderedJson>(fail(not_allowed_text(name))));
    return;
  }
  // A name holding ':' is looked up among operations only, so "window:title" can never reach an
  // application command.
  const bool is_operation = name.find(':') != std::string::npos;
  const CommandTable& table = is_operation ? *operations_ : *commands_;
  if (!table.find(name)) {
    reply(Result<OrderedJson>(fail(not_found_text(name))));
    return;
  }
  if (auto granted = check_grant(*capability_, name, inv.origin); !granted) {
    reply(Result<OrderedJson>(fail(granted.error())));
    return;
  }
  // Arguments that are not an object become an empty object before the handler sees them.
  if (!inv.args.is_object()) inv.args = OrderedJson::object();
  dispatch_command(table, std::move(inv), app, std::move(reply));
}

std::string encode_reply(const Result<OrderedJson>& answer) {
  OrderedJson out = OrderedJson::object();
  if (answer) out["ok"] = *answer;
  else out["err"] = answer.error();
  // Invalid UTF-8 in strings is replaced instead of making the dump throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace marrowby::framework
