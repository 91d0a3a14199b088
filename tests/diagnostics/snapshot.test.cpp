// The snapshot record: its exact key order, the two builders (offline
// services, and live maps with every shape a status list can leave), the
// live-state map of a status list, the metrics rule and the data root's text.
// Built on a real data root through a FakeEnv: every other section runs its
// real builder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_store.h"
#include "data_root_fixture.h"
#include "diagnostics/snapshot.h"

namespace marrowby::diagnostics {
namespace {

using service_manager::ServiceState;
using service_manager::ServiceStatusRecord;
using testing::DataRootTest;
namespace fs = std::filesystem;

// Keys in iteration order, so the comparisons below check order as well as names.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> out;
  for (const auto& [key, _] : object.items()) out.push_back(key);
  return out;
}

// The fourteen top-level keys in the order the snapshot writes them.
const std::vector<std::string> kSnapshotKeys{
    "app_version",     "analysis",      "control_plane", "web",     "issue_reporting", "mir",  "app_update",
    "runtime_updates", "shell_updates", "storage",       "machine", "library",         "kpis", "config"};
// Every service entry carries these five keys, with null for absent values.
const std::vector<std::string> kServiceKeys{"name", "status", "port", "pid", "detail"};

// The snapshot without its service entries and its machine section (free
// disk space moves while tests run): what both builders must agree on.
OrderedJson shared_sections(OrderedJson j) {
  for (const char* key : {"analysis", "control_plane", "web", "machine"}) j.erase(key);
  return j;
}

class SnapshotTest : public DataRootTest {};

// An empty live map still yields all three service entries, so both builders produce the same
// shape.
TEST_F(SnapshotTest, KeysAreTheFourteenInOrderForBothBuilders) {
  const auto cfg = load_config();
  const auto offline = to_json(build_diagnostics_snapshot(env_, cfg));
  const auto live = to_json(build_diagnostics_snapshot_with_services(env_, cfg, {}));
  for (const auto* j : {&offline, &live}) {
    EXPECT_EQ(keys_of(*j), kSnapshotKeys);
    for (const char* service : {"analysis", "control_plane", "web"}) EXPECT_EQ(keys_of((*j)[service]), kServiceKeys);
    EXPECT_EQ(keys_of((*j)["config"]),
              (std::vector<std::string>{"reelhall_home", "analysis_port", "control_plane_port", "web_port"}));
    // The compact form is the JSON text with no white space between tokens.
    const std::string compact = dump_compact(*j);
    // Also fixes the application version and that analysis is the first service entry.
    EXPECT_TRUE(compact.starts_with(R"({"app_version":"0.2.9","analysis":{"name":"analysis",)")) << compact;
  }
  // Only the service entries differ.
  EXPECT_EQ(shared_sections(offline), shared_sections(live));
}

// Offline entries are Stopped with no pid, and their ports come from the configuration: 8781, 8782
// and 3001 here. The control plane's entry name uses a hyphen while its snapshot key uses an
// underscore.
TEST_F(SnapshotTest, WithoutAManagerTheServicesAreOfflineWithTheConfiguredPorts) {
  const auto j = to_json(build_diagnostics_snapshot(env_, load_config()));
  EXPECT_EQ(dump_compact(j["analysis"]),
            R"({"name":"analysis","status":"Stopped","port":8781,"pid":null,"detail":"Not running."})");
  EXPECT_EQ(dump_compact(j["control_plane"]),
            R"({"name":"control-plane","status":"Stopped","port":8782,"pid":null,"detail":"Not running."})");
  EXPECT_EQ(dump_compact(j["web"]),
            R"({"name":"web","status":"Stopped","port":3001,"pid":null,"detail":"Not running."})");
  EXPECT_EQ(j["app_version"], "0.2.9");
  EXPECT_EQ(dump_compact(j["config"]), R"({"reelhall_home":")" + home().string() +
                                           R"(","analysis_port":8781,"control_plane_port":8782,"web_port":3001})");
}

// ServiceDiagnostics takes port before pid.
ServiceDiagnostics live_entry(std::string name, std::string status, std::uint16_t port, std::uint32_t pid,
                              std::string detail) {
  return {std::move(name), std::move(status), port, pid, std::move(detail)};
}

// Lookup is by exact hyphenated name. A service absent from the map gets an unknown entry carrying
// its configured port, and map keys that match no service are ignored.
TEST_F(SnapshotTest, LiveMapsGiveTheEntriesAsCollectedAndUnknownForMissingNames) {
  auto cfg = load_config();
  cfg.web_port = 3999;  // the unknown entry shows the configured port
  const auto healthy_a = live_entry("analysis", "Healthy", 9001, 11, "Healthy on port 9001.");
  const auto healthy_c = live_entry("control-plane", "Healthy", 9002, 12, "Healthy on port 9002.");
  const auto healthy_w = live_entry("web", "Healthy", 9003, 13, "Healthy on port 9003.");
  const auto failed_c = live_entry("control-plane", "Failed", 9002, 12, "Exited with code 1.");
  // Built with the default ports except web, which follows the changed configuration.
  const auto unknown_a = unknown_service_diagnostics("analysis", 8781);
  const auto unknown_c = unknown_service_diagnostics("control-plane", 8782);
  const auto unknown_w = unknown_service_diagnostics("web", 3999);
  struct Case {
    const char* label;
    LiveServiceMap live;
    ServiceDiagnostics analysis, control_plane, web;
  };
  // An underscore key or a different letter case does not match, so those services fall back to
  // unknown.
  const Case cases[] = {
      {"all healthy",
       {{"analysis", healthy_a}, {"control-plane", healthy_c}, {"web", healthy_w}},
       healthy_a,
       healthy_c,
       healthy_w},
      {"one failed",
       {{"analysis", healthy_a}, {"control-plane", failed_c}, {"web", healthy_w}},
       healthy_a,
       failed_c,
       healthy_w},
      {"web missing", {{"analysis", healthy_a}, {"control-plane", healthy_c}}, healthy_a, healthy_c, unknown_w},
      {"key with underscore",
       {{"analysis", healthy_a}, {"control_plane", healthy_c}, {"web", healthy_w}},
       healthy_a,
       unknown_c,
       healthy_w},
      {"other keys ignored", {{"extra", healthy_a}, {"Analysis", healthy_a}}, unknown_a, unknown_c, unknown_w},
      {"empty map", {}, unknown_a, unknown_c, unknown_w},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto s = build_diagnostics_snapshot_with_services(env_, cfg, c.live);
    EXPECT_EQ(s.analysis, c.analysis);
    EXPECT_EQ(s.control_plane, c.control_plane);
    EXPECT_EQ(s.web, c.web);
  }
  // Unknown entries use a lower-case status, unlike the capitalized live ones, and carry a fixed
  // detail with no pid.
  EXPECT_EQ(unknown_w.status, "unknown");
  EXPECT_EQ(unknown_w.detail, std::optional<std::string>("No live diagnostics available."));
  EXPECT_EQ(unknown_w.pid, std::nullopt);
}

TEST(LiveServiceMap, RecordsBecomeDisplayEntriesAndALaterRecordOfANameWins) {
  // Status records take pid before port, the reverse of ServiceDiagnostics. The two analysis
  // records show that the later one of a name replaces the earlier, leaving three entries.
  const std::vector<ServiceStatusRecord> records{
      {"analysis", ServiceState::starting, 5, 8781, "Starting."},
      {"control-plane", ServiceState::failed, std::nullopt, 8782, std::nullopt},
      {"web", ServiceState::stopped, std::nullopt, std::nullopt, "Not running."},
      {"analysis", ServiceState::healthy, 6, 8781, "Healthy."},
  };
  const auto map = live_service_map(records);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("analysis"), (ServiceDiagnostics{"analysis", "Healthy", 8781, 6, "Healthy."}));
  // An absent pid and detail stay absent in the display entry.
  EXPECT_EQ(map.at("control-plane"), (ServiceDiagnostics{"control-plane", "Failed", 8782, std::nullopt, std::nullopt}));
  EXPECT_EQ(map.at("web"), (ServiceDiagnostics{"web", "Stopped", std::nullopt, std::nullopt, "Not running."}));
  // States are shown capitalized, so starting becomes Starting.
  EXPECT_EQ(service_state_display_name(ServiceState::starting), "Starting");
}

// An absent list builds the offline snapshot. A given list becomes the live map, so web, missing
// from it, is unknown.
TEST_F(SnapshotTest, CollectingWithoutAListIsOfflineAndWithAListUsesIt) {
  const auto cfg = load_config();
  EXPECT_EQ(collect_diagnostics(env_, cfg, std::nullopt).analysis.status, "Stopped");
  const std::vector<ServiceStatusRecord> list{{"analysis", ServiceState::healthy, 42, 8781, "Healthy."}};
  const auto s = collect_diagnostics(env_, cfg, list);
  EXPECT_EQ(s.analysis, (ServiceDiagnostics{"analysis", "Healthy", 8781, 42, "Healthy."}));
  EXPECT_EQ(s.web.status, "unknown");
  // Absent optional values are written as null, never left out.
  EXPECT_EQ(dump_compact(to_json(ServiceDiagnostics{"web", "unknown", std::nullopt, std::nullopt, std::nullopt})),
            R"({"name":"web","status":"unknown","port":null,"pid":null,"detail":null})");
}

// kpis is null until a metric is recorded. One recorded export yields the full seventeen-key
// record, with fields never recorded written as null.
TEST_F(SnapshotTest, MetricsAreNullUntilRecordedThenTheWholeRecord) {
  const auto cfg = load_config();
  EXPECT_TRUE(to_json(build_diagnostics_snapshot(env_, cfg))["kpis"].is_null());

  // Records one diagnostics export through a ConfigStore on the same data root the snapshot reads.
  config::ConfigStore(env_, cfg.reelhall_home).record_diagnostics_export();
  const auto kpis = to_json(build_diagnostics_snapshot(env_, cfg))["kpis"];
  ASSERT_TRUE(kpis.is_object());
  EXPECT_EQ(kpis.size(), 17u);
  EXPECT_EQ(kpis["diagnostics_exports"], 1);
  EXPECT_EQ(kpis["last_startup_total_ms"], nullptr);
}

// Sections read the configuration passed in, which is changed here only in memory. Consent off
// gives consent_disabled, and the pending shell update version 0.3.0 makes shell updates ready and
// becomes the app update target.
TEST_F(SnapshotTest, SectionsCarryTheConfigurationTheyAreGiven) {
  auto cfg = load_config();
  cfg.issue_reporting_opt_in = false;
  cfg.startup_recovery.pending_shell_update_version = "0.3.0";
  cfg.startup_recovery.last_auto_attempted_payload_version = "1.0.0";
  const auto j = to_json(build_diagnostics_snapshot(env_, cfg));
  EXPECT_EQ(dump_compact(j["issue_reporting"]),
            R"({"consent_enabled":false,"reporter_active":false,"status":"consent_disabled",)"
            R"("message":"Optional issue reporting is disabled by user consent."})");
  EXPECT_EQ(j["shell_updates"]["status"], "ready");
  EXPECT_EQ(j["app_update"]["target_version"], "0.3.0");
  EXPECT_EQ(j["app_update"]["retry_startup_recovery_available"], true);
  // The storage section lists eight items for this data root.
  EXPECT_EQ(j["storage"]["items"].size(), 8u);
}

// A data root name holding a byte that is not valid UTF-8 is written with that byte replaced, so
// the JSON text stays valid UTF-8.
TEST_F(SnapshotTest, ADataRootThatIsNotUtf8IsShownWithAReplacementCharacter) {
  auto cfg = load_config();
  cfg.reelhall_home = root_ /
                      "bad\xff"
                      "root";
  fs::create_directories(cfg.reelhall_home);
  const auto s = build_diagnostics_snapshot(env_, cfg);
  EXPECT_EQ(s.config.reelhall_home, (root_ / "bad\xEF\xBF\xBDroot").string());
  // The pretty form is what the bundle stores: same keys, two-space indent.
  const std::string pretty = dump_pretty(to_json(s));
  EXPECT_TRUE(pretty.starts_with("{\n  \"app_version\": \"0.2.9\",\n  \"analysis\": {\n    \"name\": \"analysis\","))
      << pretty.substr(0, 200);
  // The pretty text has no final newline.
  EXPECT_FALSE(pretty.ends_with("\n"));
}

}  // namespace
}  // namespace marrowby::diagnostics
