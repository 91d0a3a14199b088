/*
 * Implements the Args readers. Every typed reader passes a decoder to the header's decode, which
 * looks the key up with find, answers the missing-key text when it is absent, and wraps any
 * decoder error into the text built by invalid. No reader converts between JSON types: a value of
 * the wrong type fails with a reason naming the type it found.
 */
#include "framework/command.h"

namespace marrowby::framework {

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  std::string out = "invalid args `";
  out.append(key);
  out.append("` for command `");
  out.append(command_);
  out.append("`: ");
  out.append(reason);
  return out;
}

// When the arguments are not a JSON object (an array, null, a number), every key reads as missing.
// The returned pointer points into value_ and lives only as long as this Args.
const OrderedJson* Args::find(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(std::string(key));
  return it == value_.end() ? nullptr : &*it;
}

std::string Args::missing(std::string_view key) const {
  // For command "greet" and key "name" this gives "invalid args `name` for command `greet`:
  // command greet missing required key name".
  return invalid(key, "command " + command_ + " missing required key " + std::string(key));
}

Result<OrderedJson> Args::require(std::string_view key) const {
  if (const OrderedJson* v = find(key)) return *v;
  return fail(missing(key));
}

Result<std::string> Args::text(std::string_view key) const {
  return decode<std::string>(key, [](const OrderedJson& v) -> Result<std::string> {
    if (v.is_string()) return v.get<std::string>();
    return fail("invalid type: " + json_type_description(v) + ", expected a string");
  });
}

Result<bool> Args::boolean(std::string_view key) const {
  return decode<bool>(key, [](const OrderedJson& v) -> Result<bool> {
    if (v.is_boolean()) return v.get<bool>();
    return fail("invalid type: " + json_type_description(v) + ", expected a boolean");
  });
}

Result<double> Args::number(std::string_view key) const {
  return decode<double>(key, [](const OrderedJson& v) -> Result<double> {
    // is_number also accepts integers, so 3 reads as 3.0.
    if (v.is_number()) return v.get<double>();
    return fail("invalid type: " + json_type_description(v) + ", expected f64");
  });
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  // The missing-key case is handled before decode, because decode would fail on it; a present null
  // also reads as empty.
  if (!find(key)) return std::optional<std::string>{};
  return decode<std::optional<std::string>>(key, [](const OrderedJson& v) -> Result<std::optional<std::string>> {
    if (v.is_null()) return std::optional<std::string>{};
    if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
    return fail("invalid type: " + json_type_description(v) + ", expected a string");
  });
}

}  // namespace marrowby::framework
