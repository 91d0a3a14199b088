#pragma once
// JSON helpers over nlohmann::json: the strict reading rules the stored files
// need, and the writing forms the files and wire formats use.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace marrowby {

using Json = nlohmann::json;                 // objects ordered by key (ascending bytes)
using OrderedJson = nlohmann::ordered_json;  // objects in insertion (declaration) order

// The value, or null when there is none.
template <class T>
OrderedJson json_or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// How deep arrays and objects may nest in JSON read from outside. Deeper
// values are refused while they are read: copying, comparing or writing one
// recurses once per level and would run out of stack.
inline constexpr int kMaxJsonDepth = 512;

// Parses one JSON value, optionally surrounded by JSON white space. Refuses a
// byte-order mark, anything after the value, a key repeated within one object,
// invalid UTF-8 and arrays or objects nested more than kMaxJsonDepth deep
// ("JSON nested deeper than 512 levels"). Otherwise the error text is the
// parser's description.
Result<Json> parse_strict_json(std::string_view text);
Result<OrderedJson> parse_strict_ordered_json(std::string_view text);

// The way from the top value down to an object: for each container on the
// way, the key of the member that holds the next one, or nothing for an
// array element. The top object's path is empty.
using JsonPath = std::vector<std::optional<std::string>>;
// Whether a key met twice in the object at `path` makes the text unreadable.
using RepeatedKeyRule = std::function<bool(const JsonPath& path, const std::string& key)>;

// parse_strict_json for readers that skip what they do not know, whatever it
// holds: a repeated key is refused only where `refuse_repeated` says so (the
// value read last is kept otherwise).
Result<Json> parse_strict_json(std::string_view text, const RepeatedKeyRule& refuse_repeated);

// Strict scalar reads: an integer must be written without fraction or
// exponent and lie within [0, max]; no conversions between kinds.
Result<std::uint64_t> json_uint(const Json& v, std::uint64_t max = UINT64_MAX);
Result<std::int64_t> json_int(const Json& v, std::int64_t min, std::int64_t max);
Result<std::string> json_string(const Json& v);
Result<bool> json_bool(const Json& v);

// Two-space indented, ": " between key and value, non-ASCII as UTF-8, no
// trailing line break.
std::string dump_pretty(const OrderedJson& v);
std::string dump_pretty(const Json& v);
// No white space at all.
std::string dump_compact(const OrderedJson& v);
std::string dump_compact(const Json& v);

// How a value reads in a type error: `string "x"`, `integer 5`, `boolean true`...
// Containers read as "sequence" and "map" without looking inside them.
std::string json_type_description(const Json& v);
std::string json_type_description(const OrderedJson& v);

}  // namespace marrowby
