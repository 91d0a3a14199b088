/*
 * Builds issue events so that every free text passes redact_issue_text, with the limit for its
 * field, before it enters an event. Also gathers the runtime metadata an event carries, reading
 * the active payload version through env.
 */
#include "issue_reporting/builders.h"

#include "issue_reporting/redact.h"
#include "platform/platform.h"
#include "runtime_layout/runtime_locations.h"
#include "support/text.h"

namespace marrowby::issue_reporting {
namespace {

std::string redact(const std::string& text, std::size_t limit) { return redact_issue_text(text, limit); }

// An absent text stays absent; only a present one is redacted.
std::optional<std::string> redact(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return std::nullopt;
  return redact_issue_text(*text, limit);
}

// Only texts are redacted, each to kShortValueLimit; other fields such as a service's exit_code
// and was_busy pass unchanged. The last branch takes every remaining alternative, and each of them
// must have report_id for this to compile.
IssueEventKind redact_kind(IssueEventKind kind) {
  std::visit(
      [](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, StartupFailure>) {
          k.stage = redact(k.stage, kShortValueLimit);
          k.code = redact(k.code, kShortValueLimit);
        } else if constexpr (std::is_same_v<K, ServiceFailure>) {
          k.service = redact(k.service, kShortValueLimit);
        } else if constexpr (std::is_same_v<K, UpdateFailure> || std::is_same_v<K, Crash>) {
          k.component = redact(k.component, kShortValueLimit);
          k.code = redact(k.code, kShortValueLimit);
        } else {
          k.report_id = redact(k.report_id, kShortValueLimit);
        }
      },
      kind);
  return kind;
}

// Invalid UTF-8 is converted lossily rather than rejected, so building never fails on a bad key.
std::string valid_utf8(std::string text) { return is_valid_utf8(text) ? std::move(text) : to_utf8_lossy(text); }

}  // namespace

RuntimeMetadata collect_runtime_metadata(platform::Env& env, const config::AppConfig& config) {
  RuntimeMetadata r;
  // The map is fixed here and does not come from any check of the backend.
  r.backend_available = {{"beat_this", false}};
  r.shell_version = std::string(config::kShellVersion);
  r.payload_version = runtime_layout::read_active_payload_version(env, config);
  r.platform = std::string(platform::kPlatformName);
  r.arch = std::string(platform::kArchName);
  return r;
}

IssueEvent build_issue_event(std::uint64_t t_unix_seconds, IssueSeverity severity, IssueEventKind kind,
                             const std::string& message, const std::optional<std::string>& detail, const TextMap& tags,
                             RuntimeMetadata runtime, std::vector<IssueBreadcrumb> breadcrumbs,
                             std::optional<config::DesktopKpis> kpis) {
  IssueEvent e;
  e.t_unix_seconds = t_unix_seconds;
  e.severity = severity;
  e.kind = redact_kind(std::move(kind));
  e.message = redact(message, kMessageLimit);
  e.detail = redact(detail, kDetailLimit);
  // Keys are not redacted. If two keys become equal after the UTF-8 conversion, the later one in
  // the map's iteration order overwrites the earlier.
  for (const auto& [key, value] : tags) e.tags[valid_utf8(key)] = redact(value, kShortValueLimit);
  // Keeps the last kMaxBreadcrumbs entries: with 30 breadcrumbs the first 6 are erased and 24
  // remain. With 24 or fewer, nothing is erased.
  if (breadcrumbs.size() > kMaxBreadcrumbs) breadcrumbs.erase(breadcrumbs.begin(), breadcrumbs.end() - kMaxBreadcrumbs);
  for (auto& b : breadcrumbs) b.message = redact(b.message, kBreadcrumbLimit);
  e.breadcrumbs = std::move(breadcrumbs);
  e.runtime = std::move(runtime);
  e.kpis = std::move(kpis);
  return e;
}

}  // namespace marrowby::issue_reporting
