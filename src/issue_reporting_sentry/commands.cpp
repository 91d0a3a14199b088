#include "issue_reporting_sentry/commands.h"

#include <exception>
#include <future>

#include "config/config_store.h"
#include "issue_reporting/recent_events.h"
#include "issue_reporting_sentry/envelope.h"
#include "issue_reporting_sentry/feedback.h"
#include "issue_reporting_sentry/sentry_config.h"

namespace marrowby::issue_reporting_sentry {
namespace {

using framework::AppHandle;
using framework::Args;

Result<OrderedJson> get_consent(const Args&, const AppHandle& app) {
  auto c = config::ConfigStore(app.env()).load();
  if (!c) return fail(c.error());
  return OrderedJson(c->issue_reporting_opt_in);
}

Result<OrderedJson> set_consent(const Args& args, const AppHandle& app) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return fail(enabled.error());
  auto saved = config::ConfigStore(app.env()).modify([&](config::AppConfig& c) {
    c.issue_reporting_opt_in = *enabled;
    c.issue_reporting_prompt_shown = true;
    return true;
  });
  if (!saved) return fail(saved.error());
  return OrderedJson(*enabled);
}

Result<OrderedJson> get_prompt_state(const Args&, const AppHandle& app) {
  auto c = config::ConfigStore(app.env()).load();
  if (!c) return fail(c.error());
  OrderedJson j = OrderedJson::object();
  j["consent_enabled"] = c->issue_reporting_opt_in;
  j["prompt_completed"] = c->issue_reporting_prompt_shown;
  return j;
}

Result<OrderedJson> has_seen_prompt(const Args&, const AppHandle& app) {
  auto c = config::ConfigStore(app.env()).load();
  if (!c) return fail(c.error());
  return OrderedJson(c->issue_reporting_prompt_shown);
}

Result<OrderedJson> mark_prompt_shown(const Args&, const AppHandle& app) {
  auto saved = config::ConfigStore(app.env()).modify([](config::AppConfig& c) {
    c.issue_reporting_prompt_shown = true;
    return true;
  });
  if (!saved) return fail(saved.error());
  return OrderedJson(nullptr);
}

Result<OrderedJson> get_status(const Args&, const AppHandle& app) {
  auto c = config::ConfigStore(app.env()).load();
  if (!c) return fail(c.error());
  return issue_reporting_status_to_json(issue_reporting_status(app.env(), c->issue_reporting_opt_in));
}

Result<OrderedJson> get_last_event_id(const Args&, const AppHandle& app) {
  auto c = config::ConfigStore(app.env()).load();
  if (!c) return fail(c.error());
  // Identifiers are numbered in log order among events of one kind and
  // second, so the whole log is replayed to name the newest one as it was
  // delivered.
  auto events = issue_reporting::read_recent_events(app.env(), *c, issue_reporting::kRecentEventsCapacity);
  if (events.empty()) return OrderedJson(nullptr);
  std::string id;
  for (const auto& e : events) id = issue_event_id(e);
  return OrderedJson(id);
}

Result<OrderedJson> send_user_feedback(const Args& args, const AppHandle& app) {
  auto feedback = args.decode<UserFeedback>("feedback", user_feedback_from_json);
  if (!feedback) return fail(feedback.error());
  auto c = config::ConfigStore(app.env()).load();
  if (!c) return fail(c.error());
  auto normalized = submit_user_feedback(c->issue_reporting_opt_in, std::move(*feedback));
  if (!normalized) return fail(std::string(feedback_error_code(normalized.error())));
  IssueReportingStatus status = issue_reporting_status(app.env(), c->issue_reporting_opt_in);
  auto sentry = load_sentry_config(app.env());
  if (!sentry)
    return fail(std::string(feedback_error_code(FeedbackError::transport_not_configured)) + ": " + status.message);

  // Decoding the screenshot and the post (up to 3 seconds) run on the
  // blocking pool; the command answers with their outcome.
  using Outcome = std::expected<std::string, FeedbackError>;
  auto promise = std::make_shared<std::promise<Result<Outcome>>>();
  auto answer = promise->get_future();
  app.spawn_blocking([promise, config = std::move(*sentry), feedback = std::move(*normalized)]() {
    try {
      promise->set_value(send_feedback_envelope(config, feedback));
    } catch (const std::exception& e) {
      promise->set_value(fail(failed_to("send feedback", e.what())));
    }
  });
  Result<Outcome> outcome = fail(std::string());
  try {
    outcome = answer.get();
  } catch (const std::future_error&) {
    // The runtime dropped the task unrun: it is shutting down.
    return fail(failed_to("send feedback", "the task was cancelled"));
  }
  if (!outcome) return fail(outcome.error());
  if (!*outcome) return fail(std::string(feedback_error_code(outcome->error())));
  return feedback_sent_to_json(**outcome);
}

}  // namespace

void register_issue_reporting_commands(framework::CommandTable& table) {
  table.add("get_issue_reporting_consent", get_consent, framework::CommandAccess::kFramedWebUi);
  table.add("set_issue_reporting_consent", set_consent, framework::CommandAccess::kFramedWebUi);
  table.add("get_issue_reporting_prompt_state", get_prompt_state);
  table.add("has_seen_consent_prompt", has_seen_prompt);
  table.add("mark_consent_prompt_shown", mark_prompt_shown);
  table.add("get_issue_reporting_status", get_status);
  table.add("get_last_event_id", get_last_event_id);
  table.add("send_user_feedback", send_user_feedback);
}

}  // namespace marrowby::issue_reporting_sentry
