#pragma once
// The one redactor of issue reporting. Every text that issue reporting stores
// in the recent-events log or sends to the issue tracker passes through it.
//
// redact_issue_text masks, in this order:
//  0. secrets inside URLs: the user-information part of any "scheme://user@host"
//     (a DSN's key, a password) and the value of query or fragment parameters
//     with a secret-looking name ("token", "access_token", "api_key", "key",
//     "sentry_key", "secret", "password", "sig", ...) become "<redacted>";
//  1. loopback URL prefixes ("http://127.0.0.1", "http://localhost",
//     "https://127.0.0.1", "https://localhost") become "<local_url>";
//  2. "file://" becomes "<file_url>://";
//  3. user names behind "/Users/", "/home/", "\\Users\\" and "C:\Users\"
//     become "<user>";
//  4. white-space separated tokens that look like absolute paths become
//     "<path>" (and "scheme:///path" becomes "scheme:///<path>"); white-space
//     runs collapse to one blank and the ends are trimmed;
//  5. the first quoted value behind each of the keys jam=" jam:" jam: " jam='
//     jam: ' becomes "<redacted>";
//  6. a text longer than `max_chars` Unicode scalar values keeps its first
//     `max_chars` followed by "…(truncated)"; `max_chars` 0 gives "".
// Input that is not valid UTF-8 is first made valid (U+FFFD replacements).
// Pure and thread-safe; never fails.
#include <cstddef>
#include <string>
#include <string_view>

namespace marrowby::issue_reporting {

// The limits the callers use, in characters.
inline constexpr std::size_t kMessageLimit = 2000;
inline constexpr std::size_t kDetailLimit = 8000;
inline constexpr std::size_t kShortValueLimit = 120;
inline constexpr std::size_t kBreadcrumbLimit = 240;
inline constexpr std::size_t kEnvironmentLimit = 64;

inline constexpr std::string_view kTruncatedMarker = "\xE2\x80\xA6(truncated)";

std::string redact_issue_text(std::string_view text, std::size_t max_chars);

// Step 3 for one (marker, separator) pair: every segment between the marker
// and the next separator becomes "<user>"; when no separator follows, the rest
// of the text is replaced by "<user>".
std::string redact_user_paths(std::string_view text, std::string_view marker, std::string_view separator);

// Step 0 alone: URL user information and secret-looking parameter values.
std::string redact_url_secrets(std::string_view text);

}  // namespace marrowby::issue_reporting
