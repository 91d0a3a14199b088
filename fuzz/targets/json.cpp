// The strict JSON reader behind the stored files and the page's arguments.
// Whatever it accepts must survive what the callers do next (copy, compare,
// write) and read back the same; whatever it refuses must be refused in both
// object orders alike.
#include "support/json.h"
#include "fuzz_support.h"

using namespace marrowby;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto sorted = parse_strict_json(text);
  auto ordered = parse_strict_ordered_json(text);
  fuzz::require(sorted.has_value() == ordered.has_value(), "both readers agree on what they accept");
  if (!sorted) return 0;

  const Json copy = *sorted;
  fuzz::require(copy == *sorted, "an accepted value equals its copy");
  for (const std::string& written : {dump_compact(*sorted), dump_pretty(*sorted)}) {
    auto again = parse_strict_json(written);
    fuzz::require(again.has_value(), "a written value reads back");
    fuzz::require(*again == *sorted, "a written value reads back unchanged");
  }
  auto ordered_again = parse_strict_ordered_json(dump_compact(*ordered));
  fuzz::require(ordered_again.has_value() && *ordered_again == *ordered, "an ordered value reads back unchanged");

  (void)json_type_description(*sorted);
  (void)json_type_description(*ordered);
  (void)json_uint(*sorted);
  (void)json_uint(*sorted, 1000);
  (void)json_int(*sorted, -1000, 1000);
  (void)json_string(*sorted);
  (void)json_bool(*sorted);
  return 0;
}
