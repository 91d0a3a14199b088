#pragma once
// The page commands of the runtime payload updater, thin shells around
// runtime_update.h, each run inline on the command's own task:
//
//  check_runtime_payload_updates {}   -> RuntimePayloadUpdateState | error text
//      counts the check in kpi-stats.json before it runs and records its
//      duration (and, when it answers an error text, one error) after.
//  probe_online_payload_repair {}     -> OnlineRepairProbeResult | error text
//  execute_online_payload_repair {}   -> RuntimePayloadUpdateState | error text
//
// Each loads desktop-config.json once first; a load failure is answered as
// its text before anything else happens (nothing counted, no event). The
// routines' texts reach the page unchanged.
#include "framework/command.h"

namespace marrowby::payload_updater {

void register_payload_updater_commands(framework::CommandTable& table);

}  // namespace marrowby::payload_updater
