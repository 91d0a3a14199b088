/*
 * Turns a path named by a payload manifest or archive into a relative path made only of plain
 * components, refusing anything that could reach outside its folder.
 * sanitize_relative_payload_path adds the offending text to the error.
 */
#include "runtime_layout/payload_paths.h"

#include "support/text.h"

namespace marrowby::runtime_layout {

namespace fs = std::filesystem;

Result<fs::path> relative_payload_path(std::string_view path) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  if (path.find('\0') != std::string_view::npos) return fail(std::string(kPathMayNotContainNul));
  if (!path.empty() && is_sep(path.front())) return fail(std::string(kPathMustBeRelative));
  // A leading drive letter is refused even without a separator after it, so both "C:x" and "d:\x"
  // fail.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return fail(std::string(kPathMustBeRelative));
  }

  fs::path out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = i;
    while (end < path.size() && !is_sep(path[end])) ++end;
    std::string_view component = path.substr(i, end - i);
    // i skips past the separator. For example "a//./b\c" yields a, b and c, with the empty and "."
    // pieces dropped.
    i = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return fail(std::string(kPathMayNotContainDotDot));
    out /= fs::path(std::string(component));
  }
  if (out.empty()) return fail(std::string(kPathMayNotBeEmpty));
  return out;
}

Result<fs::path> sanitize_relative_payload_path(std::string_view path) {
  auto rel = relative_payload_path(path);
  if (rel || rel.error() == kPathMayNotBeEmpty) return rel;
  std::string shown;
  for (char c : path) {
    if (c == '\0') {
      shown += "\\u0000";
    } else {
      shown += c;
    }
  }
  return fail(rel.error() + ": " + to_utf8_lossy(shown));
}

}  // namespace marrowby::runtime_layout
