#pragma once
// The page's consent and status commands of issue reporting:
//   get_issue_reporting_consent        -> boolean
//   set_issue_reporting_consent {enabled: boolean} -> boolean (also marks the
//                                        prompt as completed; always saves)
//   get_issue_reporting_prompt_state   -> {consent_enabled, prompt_completed}
//   has_seen_consent_prompt            -> boolean
//   mark_consent_prompt_shown          -> null (always saves)
//   get_issue_reporting_status         -> the reporting status
//   get_last_event_id                  -> the newest logged event's id, or null
// and the feedback command:
//   send_user_feedback {feedback: UserFeedback} -> {message, report_id, sent}
//                                        or a failure code (feedback.h);
//                                        "transport_not_configured: " adds
//                                        the status message
// Each makes one configuration store on the application's door (the data
// root its variables name) and loads the configuration once; a load or save
// error is answered as its text, unchanged. The status reads the tracker's
// variables from the same door.
#include "framework/command.h"

namespace marrowby::issue_reporting_sentry {

void register_issue_reporting_commands(framework::CommandTable& table);

}  // namespace marrowby::issue_reporting_sentry
