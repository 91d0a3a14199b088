/*
 * Turns the door's variables into a tracker configuration, a status report and a reporter. Every
 * public function reads the address through dsn_text and validates it with parse_sentry_dsn, so
 * the status, the configuration and the choice of reporter agree for the same variables.
 * load_sentry_config builds the envelope URL from the parsed parts. issue_reporting_status repeats
 * the parse only to pick between not_configured and active. make_issue_reporter picks a
 * SentryReporter or a NoopReporter from load_sentry_config.
 */
#include "issue_reporting_sentry/sentry_config.h"

#include "config/app_config.h"
#include "issue_reporting/redact.h"
#include "issue_reporting_sentry/url.h"
#include "platform/platform.h"
#include "support/text.h"

#ifndef MARROWBY_DEFAULT_SENTRY_DSN
// With no build setting the compiled address is empty, which parse_sentry_dsn rejects after
// trimming, so reporting is then configured only through the variable.
#define MARROWBY_DEFAULT_SENTRY_DSN ""
#endif

namespace marrowby::issue_reporting_sentry {
namespace {

std::optional<std::string> env_text(const platform::Env& env, const char* name) {
  auto text = env.var(name);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::string dsn_text(const platform::Env& env) {
  if (auto v = env_text(env, kSentryDsnEnv)) return *v;
  return std::string(compiled_sentry_dsn());
}

// Whether `host` is `domain` or a name under it.
bool is_within(std::string_view host, std::string_view domain) {
  if (!host.ends_with(domain)) return false;
  // Matches only whole labels: for domain "example.com", "api.example.com" matches because the
  // byte before the suffix is '.', while "notexample.com" does not.
  return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

// Names that never reach a tracker (RFC 2606, RFC 6761): the documentation
// and test domains and names under "invalid" and "localhost". A placeholder
// address on one of them means that no tracker was configured. Bare
// "localhost" and loopback literals stay usable, for a stand-in tracker on
// this machine.
bool is_reserved_tracker_host(std::string_view host) {
  // A fully qualified name such as "example.com." would otherwise escape every suffix match below.
  if (host.ends_with('.')) host.remove_suffix(1);
  for (std::string_view domain : {"invalid", "example", "test", "example.com", "example.net", "example.org"}) {
    if (is_within(host, domain)) return true;
  }
  // The leading dot keeps bare "localhost" out of the reserved set.
  return host.ends_with(".localhost");
}

std::string environment_name(const platform::Env& env) {
  std::string name = env_text(env, kSentryEnvironmentEnv).value_or(std::string(kDefaultEnvironment));
  std::string redacted = issue_reporting::redact_issue_text(name, issue_reporting::kEnvironmentLimit);
  // Redaction can leave nothing or only white space, so this fallback keeps the configured
  // environment non-empty.
  if (trim_unicode(redacted).empty()) return std::string(kDefaultEnvironment);
  return redacted;
}

}  // namespace

std::string_view compiled_sentry_dsn() { return MARROWBY_DEFAULT_SENTRY_DSN; }

std::optional<SentryDsn> parse_sentry_dsn(std::string_view text) {
  std::string trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  auto url = parse_http_url(trimmed);
  if (!url || url->username.empty()) return std::nullopt;
  if (is_reserved_tracker_host(url->host)) return std::nullopt;
  std::string_view path = url->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // For the path "/sentry/42/", trimming leaves "sentry/42" and the project is "sentry"; with no
  // further '/', find returns npos and substr keeps the whole remainder.
  std::string_view project = path.substr(0, path.find('/'));
  if (project.empty()) return std::nullopt;
  return SentryDsn{url->username, url->host, url->port, std::string(project), url->scheme};
}

std::optional<SentryConfig> load_sentry_config(const platform::Env& env) {
  auto dsn = parse_sentry_dsn(dsn_text(env));
  if (!dsn) return std::nullopt;
  SentryConfig config;
  config.environment = environment_name(env);
  config.tags["platform"] = std::string(platform::kPlatformName);
  config.tags["arch"] = std::string(platform::kArchName);
  // The port stays: an address with a port names a different endpoint.
  std::string authority = dsn->host;
  // An absent port also covers the scheme's default port, so the URL names it only when the
  // address gave another.
  if (dsn->port) authority += ":" + std::to_string(*dsn->port);
  config.envelope_url = dsn->scheme + "://" + authority + "/api/" + dsn->project_id +
                        "/envelope/?sentry_key=" + dsn->public_key + "&sentry_client=marrowby-desktop/" +
                        std::string(config::kShellVersion);
  return config;
}

IssueReportingStatus issue_reporting_status(const platform::Env& env, bool consent) {
  IssueReportingStatus s;
  s.consent_enabled = consent;
  if (!consent) {
    s.status = "consent_disabled";
    s.message = std::string(kConsentDisabledMessage);
    return s;
  }
  // The parsed parts are discarded; only validity decides the status, and the environment is read
  // only once the address is valid.
  if (!parse_sentry_dsn(dsn_text(env))) {
    s.status = "not_configured";
    s.message = std::string(kNotConfiguredMessage);
    return s;
  }
  std::string environment = environment_name(env);
  s.reporter_active = true;
  s.status = "active";
  s.message = "Remote issue reporting is active. Environment: " + environment + ".";
  s.environment = std::move(environment);
  return s;
}

OrderedJson issue_reporting_status_to_json(const IssueReportingStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["consent_enabled"] = s.consent_enabled;
  j["reporter_active"] = s.reporter_active;
  j["status"] = s.status;
  j["message"] = s.message;
  if (s.environment) j["environment"] = *s.environment;
  return j;
}

std::unique_ptr<IssueReporter> make_issue_reporter(const platform::Env& env) {
  // The configuration is moved into the reporter, which keeps its own copy for every later
  // capture.
  if (auto config = load_sentry_config(env)) return std::make_unique<SentryReporter>(std::move(*config));
  return std::make_unique<NoopReporter>();
}

}  // namespace marrowby::issue_reporting_sentry
