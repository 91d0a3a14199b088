// The http(s) URL parser and the issue tracker address reader on top of it.
// A parsed URL written out again must parse to the same parts (the URL
// standard's serialisation is idempotent), and an accepted tracker address
// must name a host, a key and a project.
#include <string>

#include "fuzz_support.h"
#include "issue_reporting_sentry/sentry_config.h"
#include "issue_reporting_sentry/url.h"

using namespace marrowby;
using marrowby::issue_reporting_sentry::ParsedUrl;

namespace {

std::string serialise(const ParsedUrl& url) {
  std::string out = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out += "@";
  }
  out += url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  out += url.path;
  return out;
}

bool same(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto url = issue_reporting_sentry::parse_http_url(text)) {
    fuzz::require(url->scheme == "http" || url->scheme == "https", "only http and https are accepted");
    fuzz::require(!url->host.empty(), "an accepted URL has a host");
    fuzz::require(url->path.starts_with("/"), "an accepted URL's path starts with a slash");
    const std::string written = serialise(*url);
    auto again = issue_reporting_sentry::parse_http_url(written);
    fuzz::require(again.has_value(), "a written URL parses again");
    fuzz::require(same(*url, *again), "a written URL parses to the same parts");
  }
  if (auto dsn = issue_reporting_sentry::parse_sentry_dsn(text)) {
    fuzz::require(!dsn->public_key.empty(), "an accepted tracker address has a key");
    fuzz::require(!dsn->host.empty(), "an accepted tracker address has a host");
    fuzz::require(!dsn->project_id.empty(), "an accepted tracker address names a project");
  }
  return 0;
}
