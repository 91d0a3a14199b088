/*
 * Decides access. check_grant looks the key up in the denied table, then in the allowed table. An
 * entry matches only when both the caller and the entry are local and one of the entry's window
 * globs matches the caller's label. url_in_scope applies the same glob matcher to a URL whose
 * scheme is lowercased, with deny checked before allow.
 */
#include "framework/gate.h"

#include <algorithm>
#include <cctype>

namespace marrowby::framework {

std::string not_allowed_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

std::string not_found_text(std::string_view key) { return "Command " + std::string(key) + " not found"; }

// Greedy wildcard matching that backtracks to the last '*'. On a mismatch, the star absorbs one
// more character and matching resumes after it. For "m*n" against "main", the star grows over "a"
// and "i" until "n" meets "n". An empty pattern matches only empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool entry_matches(const GrantEntry& e, const CallOrigin& origin) {
  // Remote pages are never granted anything by this framework: a call that
  // is not proven local is refused whatever the entry says.
  if (!origin.local || !e.local) return false;
  // An entry with no window globs matches no caller.
  return std::any_of(e.windows.begin(), e.windows.end(),
                     [&](const std::string& glob) { return glob_match(glob, origin.window_label); });
}

bool any_matches(const std::map<std::string, std::vector<GrantEntry>, std::less<>>& table, std::string_view key,
                 const CallOrigin& origin) {
  auto it = table.find(key);
  if (it == table.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const GrantEntry& e) { return entry_matches(e, origin); });
}

std::string lower_scheme(std::string_view url) {
  std::string out(url);
  auto colon = out.find(':');
  if (colon == std::string::npos) return out;
  for (std::size_t i = 0; i < colon; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

}  // namespace

Status check_grant(const ResolvedCapability& capability, std::string_view key, const CallOrigin& origin) {
  if (any_matches(capability.denied, key, origin)) return fail(not_allowed_text(key));
  // A key missing from the allowed table is refused with the same text as a denied one.
  if (!any_matches(capability.allowed, key, origin)) return fail(not_allowed_text(key));
  return ok();
}

bool url_in_scope(const UrlScope& scope, std::string_view url) {
  const std::string u = lower_scheme(url);
  auto hit = [&](const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, u); });
  };
  // Deny beats allow, and an empty allow list admits no URL.
  if (hit(scope.deny)) return false;
  return hit(scope.allow);
}

}  // namespace marrowby::framework
