#pragma once
// Commands: plain functions of (arguments, application handle). The
// dispatcher decodes nothing itself; each command reads its arguments through
// Args, whose errors are the "invalid args" rejection texts.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "support/json.h"
#include "support/result.h"

namespace marrowby::framework {

// A command's arguments. They are moved in, never copied: a page's argument
// object can be large, and each value is read where it lies.
class Args {
 public:
  Args(std::string command, OrderedJson value) : command_(std::move(command)), value_(std::move(value)) {}

  const std::string& command() const { return command_; }
  const OrderedJson& raw() const { return value_; }

  // The value under `key`, or the rejection
  // "invalid args `key` for command `cmd`: command cmd missing required key key".
  Result<OrderedJson> require(std::string_view key) const;
  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  // A text or null; a missing key reads as null.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;

  // Decodes `key` with `decoder` (called with the value in place, not a
  // copy); its error text becomes the rejection's reason.
  template <class T, class F>
  Result<T> decode(std::string_view key, F&& decoder) const {
    const OrderedJson* v = find(key);
    if (!v) return fail(missing(key));
    Result<T> r = decoder(*v);
    if (!r) return fail(invalid(key, r.error()));
    return r;
  }

  // "invalid args `key` for command `cmd`: reason"
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  const OrderedJson* find(std::string_view key) const;
  std::string missing(std::string_view key) const;

  std::string command_;
  OrderedJson value_;
};

// A command answers its JSON value or an error text.
using CommandFn = std::function<Result<OrderedJson>(const Args&, const AppHandle&)>;

// Who may call a command. Every command serves the application's own page;
// a few are also relayed for the web UI that the page frames, through the
// page's bridge and its allowlist (frontend/src/bridge.js), which must name
// exactly the commands declared kFramedWebUi.
enum class CommandAccess {
  kAppPage,
  kFramedWebUi,
};

// The table of known commands, matched exactly and case-sensitively. Each
// command is declared once, with its handler and its access.
class CommandTable {
 public:
  void add(std::string name, CommandFn fn, CommandAccess access = CommandAccess::kAppPage) {
    commands_[std::move(name)] = Entry{std::move(fn), access};
  }
  const CommandFn* find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second.fn;
  }
  // The access of `name`; none when no such command is declared.
  std::optional<CommandAccess> access(std::string_view name) const {
    auto it = commands_.find(name);
    if (it == commands_.end()) return std::nullopt;
    return it->second.access;
  }
  std::size_t size() const { return commands_.size(); }
  template <class F>
  void for_each_name(F&& f) const {
    for (const auto& [name, _] : commands_) f(name);
  }
  // The names declared with `access`, sorted.
  std::vector<std::string> names_with(CommandAccess access) const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : commands_)
      if (entry.access == access) out.push_back(name);
    return out;
  }

 private:
  struct Entry {
    CommandFn fn;
    CommandAccess access = CommandAccess::kAppPage;
  };
  std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace marrowby::framework
