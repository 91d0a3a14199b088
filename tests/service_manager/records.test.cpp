/*
 * Pins the JSON form of the service manager's records. Status records serialise with their keys in
 * a fixed order and with absent optionals written as null. The shell_events exit and health
 * payloads keep their field names and signed exit codes.
 */
#include <gtest/gtest.h>

#include "service_manager/records.h"
#include "shell_events/shell_events.h"

namespace marrowby::service_manager {
namespace {

TEST(RecordsTest, StatusRecordsKeepTheirKeyOrderAndNulls) {
  // The aggregate order is name, state, pid, port, detail. The stopped service has no pid, and the
  // key must still be written as null rather than left out.
  ServiceStatusRecord stopped{"web", ServiceState::stopped, std::nullopt, 3001, "Not running."};
  EXPECT_EQ(dump_compact(to_json(stopped)),
            R"({"name":"web","status":"stopped","pid":null,"port":3001,"detail":"Not running."})");
  ServiceStatusRecord bare{"analysis", ServiceState::healthy, 4242, std::nullopt, std::nullopt};
  EXPECT_EQ(dump_compact(to_json(bare)),
            R"({"name":"analysis","status":"healthy","pid":4242,"port":null,"detail":null})");
  // Only the first character is checked: a vector of records serialises as a JSON array.
  EXPECT_EQ(dump_compact(to_json(std::vector<ServiceStatusRecord>{stopped, bare})).front(), '[');
  EXPECT_EQ(service_state_name(ServiceState::starting), "starting");
  EXPECT_EQ(service_state_name(ServiceState::failed), "failed");
}

// The payloads the service manager sends through shell_events.
TEST(RecordsTest, ExitPayloadsAndHealthUpdates) {
  using shell_events::HealthUpdate;
  using shell_events::ServiceExitedPayload;
  EXPECT_EQ(dump_compact(to_json(ServiceExitedPayload{"web", 137, false})),
            R"({"service":"web","exit_code":137,"was_busy":false})");
  EXPECT_EQ(dump_compact(to_json(ServiceExitedPayload{"analysis", -1073741819, true})),
            R"({"service":"analysis","exit_code":-1073741819,"was_busy":true})");
  // An exit without a code keeps the exit_code key and writes it as null.
  EXPECT_EQ(dump_compact(to_json(ServiceExitedPayload{"control-plane", std::nullopt, false})),
            R"({"service":"control-plane","exit_code":null,"was_busy":false})");
  EXPECT_EQ(dump_compact(to_json(HealthUpdate{true, false, true, false})),
            R"({"analysis":true,"control_plane":false,"web":true,"all_healthy":false})");
}

}  // namespace
}  // namespace marrowby::service_manager
