/*
 * Parses JSON through nlohmann::json with a per-event callback that tracks the open containers,
 * the key path to the innermost one and the keys each open object has seen, so that deep nesting
 * and repeated keys can be refused while reading. Every failure comes back as error text in a
 * Result rather than as an exception. The scalar readers accept only the exact JSON kind asked for
 * and describe the value they got when refusing it. The dump functions fix the indentation and
 * keep non-ASCII text as UTF-8.
 */
#include "support/json.h"

#include <set>
#include <vector>

namespace marrowby {
namespace {

// Thrown from the parser's callback to stop reading at the first level too
// deep, before anything below it is built.
struct TooDeep {};

template <class J>
Result<J> parse_strict(std::string_view text, const RepeatedKeyRule* refuse_repeated) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    // Only the three-byte UTF-8 mark at the very start is refused here, before the parser sees it.
    return fail("byte-order mark before the JSON value");
  }
  // The containers open around the value being read, outermost first, and
  // the path from the top value down to the innermost one.
  struct Open {
    bool object = false;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Open> open;
  JsonPath path;
  std::string duplicate;
  bool has_duplicate = false;
  // Entering a container while another is open adds one path entry: the enclosing object's current
  // key, or nothing when the enclosing container is an array. So `path` always has one entry fewer
  // than `open`, and the top container's path is empty.
  auto enter = [&](bool object) {
    if (!open.empty()) {
      const Open& parent = open.back();
      // Example: in {"a":[{"b":1,"b":2}]} the inner object's path is ["a", nothing], and the rule
      // is asked about that path and key "b".
      path.push_back(parent.object ? std::optional<std::string>(parent.last_key) : std::nullopt);
    }
    open.push_back(Open{object, {}, {}});
  };
  auto leave = [&] {
    if (open.empty()) return;
    open.pop_back();
    // Closing the top container leaves `path` already empty, hence the check.
    if (!path.empty()) path.pop_back();
  };
  typename J::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event, J& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::array_start:
      case E::object_start:
        // `depth` counts the containers around the one that starts here.
        if (depth >= kMaxJsonDepth) throw TooDeep{};
        enter(event == E::object_start);
        break;
      case E::array_end:
      case E::object_end: leave(); break;
      case E::key:
        if (!open.empty()) {
          Open& object = open.back();
          object.last_key = parsed.template get_ref<const std::string&>();
          // Only the first repeat that counts is recorded, and parsing goes on. Without a rule
          // every repeat counts.
          if (!object.keys.insert(object.last_key).second && !has_duplicate &&
              (refuse_repeated == nullptr || (*refuse_repeated)(path, object.last_key))) {
            has_duplicate = true;
            duplicate = object.last_key;
          }
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    // Comments are parse errors, and syntax errors arrive as nlohmann exceptions, which are caught
    // below.
    J value = J::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    // The repeat is reported only after the whole text parsed. A later syntax error or a too-deep
    // level takes its place.
    if (has_duplicate) return fail("duplicate field `" + duplicate + "`");
    return value;
  } catch (const TooDeep&) {
    return fail("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

template <class J>
std::string type_description(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return std::string("boolean `") + (v.template get<bool>() ? "true" : "false") + "`";
    case J::value_t::string: return "string \"" + v.template get_ref<const std::string&>() + "\"";
    case J::value_t::number_unsigned: return "integer `" + std::to_string(v.template get<std::uint64_t>()) + "`";
    case J::value_t::number_integer: return "integer `" + std::to_string(v.template get<std::int64_t>()) + "`";
    // dump() shows the number as it would be written back.
    case J::value_t::number_float: return "floating point `" + v.dump() + "`";
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    // Kinds without their own case, such as binary values, read as "value".
    default: return "value";
  }
}

}  // namespace

Result<Json> parse_strict_json(std::string_view text) { return parse_strict<Json>(text, nullptr); }
Result<Json> parse_strict_json(std::string_view text, const RepeatedKeyRule& refuse_repeated) {
  return parse_strict<Json>(text, &refuse_repeated);
}
Result<OrderedJson> parse_strict_ordered_json(std::string_view text) {
  return parse_strict<OrderedJson>(text, nullptr);
}

std::string json_type_description(const Json& v) { return type_description(v); }
std::string json_type_description(const OrderedJson& v) { return type_description(v); }

Result<std::uint64_t> json_uint(const Json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
    return fail("invalid value: " + json_type_description(v) + ", expected an integer up to " + std::to_string(max));
  }
  // Covers a non-negative integer that the parser stored as signed. Negative integers fall through
  // to the type error.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return fail("invalid type: " + json_type_description(v) + ", expected a non-negative integer");
}

Result<std::int64_t> json_int(const Json& v, std::int64_t min, std::int64_t max) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // An unsigned value above `max` falls through to the range error below.
    if (n <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= min && n <= max) return n;
  } else {
    // Floats land here even when their value is whole, for example 2.0.
    return fail("invalid type: " + json_type_description(v) + ", expected an integer");
  }
  return fail("invalid value: " + json_type_description(v) + ", expected an integer in range");
}

Result<std::string> json_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail("invalid type: " + json_type_description(v) + ", expected a string");
}

Result<bool> json_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return fail("invalid type: " + json_type_description(v) + ", expected a boolean");
}

std::string dump_pretty(const OrderedJson& v) { return v.dump(2, ' ', false); }
std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false); }
std::string dump_compact(const OrderedJson& v) { return v.dump(-1, ' ', false); }
std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false); }

}  // namespace marrowby
