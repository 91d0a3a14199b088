#pragma once
// A parser for absolute http and https URLs that follows the WHATWG URL
// Standard for these two (special) schemes: surrounding C0 controls and
// blanks are stripped, tabs and line breaks removed, the scheme and ASCII host
// lower-cased, back slashes read as slashes, user information percent-encoded,
// default ports dropped, IPv4 numbers and IPv6 addresses normalised, and "."
// and ".." path segments resolved. Hosts with non-ASCII characters or with a
// label beginning "xn--" (either would need IDNA) are refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marrowby::issue_reporting_sentry {

struct ParsedUrl {
  std::string scheme;    // "http" or "https"
  std::string username;  // percent-encoded as the standard serialises it
  std::string password;
  std::string host;                   // serialised: domain, dotted IPv4 or [IPv6]
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  std::string path;                   // serialised, starts with "/"
};

// Nothing when the text is not a valid absolute URL or its scheme is neither
// http nor https.
std::optional<ParsedUrl> parse_http_url(std::string_view text);

}  // namespace marrowby::issue_reporting_sentry
