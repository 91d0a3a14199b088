#pragma once
// The command gate: whether a call may reach a command or framework
// operation, decided from the resolved capability before any handler runs.
#include <string>
#include <string_view>

#include "framework/context.h"
#include "support/result.h"

namespace marrowby::framework {

// Who is calling. `local` holds only for the application's own page in the
// top frame of its window, proven by the per-launch bridge secret; calls from
// frames or from other origins are never local.
struct CallOrigin {
  std::string window_label;
  bool local = false;
};

// "Command {} not allowed by ACL"
std::string not_allowed_text(std::string_view key);
// "Command {} not found"
std::string not_found_text(std::string_view key);

// Accepts the call when `key` has a grant entry that matches the caller's
// window label and context and no deny entry matches; otherwise the
// not-allowed text.
Status check_grant(const ResolvedCapability& capability, std::string_view key, const CallOrigin& origin);

// Glob match: '*' any run of characters, '?' one character, everything else
// literal.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether `url` lies inside the scope: no deny pattern matches and an allow
// pattern does. The URL's scheme is compared without regard to case.
bool url_in_scope(const UrlScope& scope, std::string_view url);

}  // namespace marrowby::framework
