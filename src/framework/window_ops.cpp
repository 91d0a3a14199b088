/*
 * Decodes the window-operation arguments that every backend reads the same way. It reads the
 * target window label, which falls back to "main", and sizes as whole logical pixels read from the
 * raw JSON arguments.
 */
#include "framework/window_ops.h"

namespace marrowby::framework {

std::string target_window_label(const Args& args) {
  const OrderedJson& raw = args.raw();
  if (raw.is_object()) {
    // A label that is missing or is not a string both fall back to "main".
    if (auto it = raw.find("label"); it != raw.end() && it->is_string()) return it->get<std::string>();
  }
  return "main";
}

Result<LogicalSize> read_logical_size(const Args& args, std::string_view key) {
  return args.decode<LogicalSize>(key, [](const OrderedJson& v) -> Result<LogicalSize> {
    if (!v.is_object()) return fail(std::string("expected an object with numbers width and height"));
    auto width = v.find("width");
    auto height = v.find("height");
    if (width == v.end() || height == v.end() || !width->is_number() || !height->is_number())
      return fail(std::string("expected an object with numbers width and height"));
    const double w = width->get<double>();
    const double h = height->get<double>();
    // Converting a number that no int holds is undefined, not a large size.
    auto fits = [](double d) { return d > -2147483649.0 && d < 2147483648.0; };
    if (!fits(w) || !fits(h)) return fail(std::string("expected width and height that whole pixels can count"));
    // The cast truncates toward zero, so 800.9 reads as 800 and -0.5 as 0.
    return LogicalSize{static_cast<int>(w), static_cast<int>(h)};
  });
}

Result<std::optional<LogicalSize>> read_optional_logical_size(const Args& args, std::string_view key) {
  const OrderedJson& raw = args.raw();
  if (raw.is_object()) {
    // Only an explicit null means no size. A missing key still goes on to read_logical_size and is
    // rejected there.
    if (auto it = raw.find(std::string(key)); it != raw.end() && it->is_null()) return std::optional<LogicalSize>{};
  }
  auto size = read_logical_size(args, key);
  if (!size) return fail(size.error());
  return std::optional<LogicalSize>(*size);
}

}  // namespace marrowby::framework
