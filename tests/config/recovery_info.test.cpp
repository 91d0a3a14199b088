/*
 * Checks that startup_recovery_info copies the recovery markers from an AppConfig beside the
 * running shell version. It also checks the exact compact JSON that startup_recovery_info_response
 * makes from them, with null for each marker that is not set.
 */
#include "config/recovery_info.h"

#include <gtest/gtest.h>

namespace marrowby::config {
namespace {

TEST(RecoveryInfo, CopiesTheMarkersBesideTheRunningVersion) {
  AppConfig config;
  EXPECT_EQ(dump_compact(startup_recovery_info_response(startup_recovery_info(config))),
            "{\"current_shell_version\":\"0.2.9\",\"pending_shell_update_version\":null,"
            "\"last_auto_attempted_shell_update_version\":null,\"last_auto_attempted_payload_version\":null}");

  config.startup_recovery.pending_shell_update_version = " 0.3.0";
  config.startup_recovery.last_auto_attempted_payload_version = "1.4.0";
  StartupRecoveryInfo info = startup_recovery_info(config);
  // Changing the config after the call leaves info unchanged, so the info holds copies of the
  // values.
  config.startup_recovery.pending_shell_update_version = "changed later";
  EXPECT_EQ(info.pending_shell_update_version, " 0.3.0");  // copied unchanged, not trimmed
  EXPECT_EQ(dump_compact(startup_recovery_info_response(info)),
            "{\"current_shell_version\":\"0.2.9\",\"pending_shell_update_version\":\" 0.3.0\","
            "\"last_auto_attempted_shell_update_version\":null,\"last_auto_attempted_payload_version\":\"1.4.0\"}");
}

}  // namespace
}  // namespace marrowby::config
