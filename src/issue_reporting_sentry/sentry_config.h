#pragma once
// Whether remote issue reporting is possible and where it goes.
//
// The tracker's address (a DSN) comes from MARROWBY_SENTRY_DSN, else from the
// address compiled into the shell; the environment name from
// MARROWBY_SENTRY_ENVIRONMENT, else "production". Both variables are read
// from the door's environment again at every call (a value that is not valid
// UTF-8 counts as unset), and a set but blank or invalid MARROWBY_SENTRY_DSN
// never falls back to the compiled address: reporting is then not
// configured. Remote reporting is active only with the user's consent and a
// valid address; the placeholder compiled into development builds lies on a
// reserved domain and so is not valid.
//
// Every function here is a pure function of the door's variables: no state,
// no lock, no output, no failure.
//
// SentryReporter posts from delivery threads that the process owns (see
// envelope.h): every way out of the process waits for them and joins them.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "issue_reporting/issue_event.h"
#include "platform/env.h"
#include "support/json.h"

namespace marrowby::issue_reporting_sentry {

inline constexpr const char* kSentryDsnEnv = "MARROWBY_SENTRY_DSN";
inline constexpr const char* kSentryEnvironmentEnv = "MARROWBY_SENTRY_ENVIRONMENT";
inline constexpr std::string_view kDefaultEnvironment = "production";

// The address compiled into this build (a CMake setting).
std::string_view compiled_sentry_dsn();

// The parts of a valid address.
struct SentryDsn {
  std::string public_key;             // the URL's user name, percent-encoded as parsed
  std::string host;                   // without the port
  std::optional<std::uint16_t> port;  // absent for none or the scheme's default
  std::string project_id;             // the first non-empty path segment
  std::string scheme;                 // "http" or "https"
  bool operator==(const SentryDsn&) const = default;
};

// Nothing when the text (trimmed of white space) is not an absolute http or
// https URL with a user name, a host and a non-empty first path segment, or
// when the host is a name reserved from the DNS (RFC 2606, RFC 6761:
// "invalid", "example", "test" and names under them, names under
// "localhost", example.com, example.net, example.org and names under them),
// where no tracker can answer. Loopback literals and "localhost" are valid.
std::optional<SentryDsn> parse_sentry_dsn(std::string_view text);

struct SentryConfig {
  // "{scheme}://{host}[:{port}]/api/{project_id}/envelope/?sentry_key={key}&sentry_client=marrowby-desktop/0.2.9"
  std::string envelope_url;
  std::string environment;                  // never empty
  std::map<std::string, std::string> tags;  // arch and platform of this build
};

// The remote reporting configuration, or nothing when the address is invalid.
std::optional<SentryConfig> load_sentry_config(const platform::Env& env);

struct IssueReportingStatus {
  bool consent_enabled = false;
  bool reporter_active = false;
  std::string status;  // "consent_disabled", "not_configured" or "active"
  std::string message;
  std::optional<std::string> environment;  // only with "active"
  bool operator==(const IssueReportingStatus&) const = default;
};

inline constexpr std::string_view kConsentDisabledMessage = "Optional issue reporting is disabled by user consent.";
inline constexpr std::string_view kNotConfiguredMessage =
    "Remote issue reporting is not configured: invalid Sentry DSN.";

// Consent off: "consent_disabled" without reading the environment. Otherwise
// "not_configured" for an invalid address, else "active" with the environment.
IssueReportingStatus issue_reporting_status(const platform::Env& env, bool consent);

// consent_enabled, reporter_active, status, message and, only when present,
// environment, in that order.
OrderedJson issue_reporting_status_to_json(const IssueReportingStatus& status);

// Captures an issue event somewhere. capture returns at once.
class IssueReporter {
 public:
  virtual ~IssueReporter() = default;
  virtual void capture(issue_reporting::IssueEvent event) = 0;
};

// Posts the event's envelope to the tracker from a delivery thread of its
// own (3 s time-out, outcome ignored); the thread is owned by the process's
// deliveries, not by the reporter, so the reporter may go at once.
class SentryReporter final : public IssueReporter {
 public:
  explicit SentryReporter(SentryConfig config) : config_(std::move(config)) {}
  void capture(issue_reporting::IssueEvent event) override;
  const SentryConfig& config() const { return config_; }

 private:
  SentryConfig config_;
};

// Drops every event.
class NoopReporter final : public IssueReporter {
 public:
  void capture(issue_reporting::IssueEvent) override {}
};

// A SentryReporter over load_sentry_config(env) when that is present, else
// a NoopReporter.
std::unique_ptr<IssueReporter> make_issue_reporter(const platform::Env& env);

}  // namespace marrowby::issue_reporting_sentry
