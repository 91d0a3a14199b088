#pragma once
// Commands: plain functions of (arguments, application handle). The
// dispatcher decodes nothing itself; each command reads its arguments through
// Args, whose errors are the "invalid args" rejection texts.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

// The table of known commands, matched exactly and case-sensitively.
class CommandTable {
 public:
  void add(std::string name, CommandFn fn) { commands_[std::move(name)] = std::move(fn); }
  const CommandFn* find(std::string_view name) const {
    auto it = commands_.find(std::string(name));
    return it == commands_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return commands_.size(); }
  template <class F>
  void for_each_name(F&& f) const {
    for (const auto& [name, _] : commands_) f(name);
  }

 private:
  std::map<std::string, CommandFn, std::less<>> commands_;
};

}  // namespace marrowby::framework
