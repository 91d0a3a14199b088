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

Result<OrderedJson> Args::require(std::string_view key) const {
  if (value_.is_object()) {
    auto it = value_.find(std::string(key));
    if (it != value_.end()) return *it;
  }
  return fail(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
}

namespace {
Json plain(const OrderedJson& v) { return Json::parse(v.dump()); }
}  // namespace

Result<std::string> Args::text(std::string_view key) const {
  return decode<std::string>(key, [](const OrderedJson& v) { return json_string(plain(v)); });
}

Result<bool> Args::boolean(std::string_view key) const {
  return decode<bool>(key, [](const OrderedJson& v) { return json_bool(plain(v)); });
}

Result<double> Args::number(std::string_view key) const {
  return decode<double>(key, [](const OrderedJson& v) -> Result<double> {
    if (v.is_number()) return v.get<double>();
    return fail("invalid type: " + json_type_description(plain(v)) + ", expected f64");
  });
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  if (!value_.is_object() || !value_.contains(std::string(key))) return std::optional<std::string>{};
  return decode<std::optional<std::string>>(key, [](const OrderedJson& v) -> Result<std::optional<std::string>> {
    if (v.is_null()) return std::optional<std::string>{};
    if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
    return fail("invalid type: " + json_type_description(plain(v)) + ", expected a string");
  });
}

}  // namespace marrowby::framework
