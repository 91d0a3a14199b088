#pragma once
// The diagnostics commands: get_diagnostics (the snapshot as a JSON object),
// export_diagnostics_bundle (the path of a new bundle; counted in the usage
// metrics, also when it then fails) and send_diagnostics_now (a support
// report from the snapshot).
//
// Each opens with the same gathering steps on its own task: load the
// configuration once (its error text is the answer, and the slot is not
// touched), lock the service-manager slot only to take the status list
// (health probes included) when a manager is there ("poisoned lock: another
// task failed inside" when the lock is poisoned), release it, and hand a
// copy of the configuration with the optional list to a task on the
// blocking pool, which builds the snapshot and does the slow work while the
// command's task waits for its answer holding no lock.
#include <optional>
#include <vector>

#include "config/app_config.h"
#include "framework/command.h"
#include "issue_reporting_sentry/support_report.h"
#include "platform/env.h"
#include "service_manager/records.h"
#include "support/result.h"

namespace marrowby::diagnostics {

struct DiagnosticsSnapshot;

using StatusList = std::optional<std::vector<service_manager::ServiceStatusRecord>>;

// What a report keeps of the snapshot: the version, each service's status
// text, the runtime updater's status and the Beat This engine's status.
issue_reporting_sentry::SupportDiagnosticsSummary support_summary(const DiagnosticsSnapshot& snapshot);

// The blocking task of send_diagnostics_now: builds the whole snapshot, then
// hands its summary to send_support_report and answers what that answers
// (the consent refusal included, after the snapshot was built).
Result<issue_reporting_sentry::SupportReportResult> send_diagnostics_task(platform::Env& env,
                                                                          const config::AppConfig& config,
                                                                          const StatusList& list);

// The blocking task of export_diagnostics_bundle: the snapshot and the
// bundle of it with the logs of reelhall_home/logs; answers the zip's path.
Result<std::filesystem::path> export_diagnostics_task(platform::Env& env, const config::AppConfig& config,
                                                      const StatusList& list);

void register_diagnostics_commands(framework::CommandTable& table);

}  // namespace marrowby::diagnostics
