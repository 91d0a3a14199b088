// The real bundled payload.tar.gz of the build: prepared on a fresh data root,
// and its three stand-in services started from the installed runtime the way
// the service manager starts them (program, arguments, working folder and
// environment), answering on loopback.
#include <deque>
#include <thread>

#include "bootstrap/runtime_prep.h"
#include "bootstrap_fixture.h"
#include "http/http_client.h"
#include "platform/ports_loopback.h"
#include "platform/process.h"
#include "runtime_layout/runtime_layout.h"
#include "support/json.h"

namespace marrowby::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous bounds for processes to come up or end; never a speed check.
constexpr auto kStartBound = 30s;

// Fixture that prepares the bundled runtime once per test and starts services as child processes,
// each kept in `children` until TearDown.
class BundledStandins : public testing::BootstrapTest {
 protected:
  // Runtime root picked by the resolver after preparation; the program paths and the PATH prefix
  // are built from it.
  fs::path root;
  // Workspace inside that root: the working folder of the analysis and control-plane services, and
  // the last runtime folder on PATH.
  fs::path workspace;
  // Every child a test spawns lands here, so TearDown can still end it when an assertion stops the
  // test early.
  std::deque<platform::ChildProcess> children;  // references stay valid as it grows

  void SetUp() override {
    // The archive path is fixed when the tests are built; the path is printed so a missing build
    // product is easy to spot.
    ASSERT_TRUE(fs::exists(MARROWBY_TEST_PAYLOAD_ARCHIVE)) << MARROWBY_TEST_PAYLOAD_ARCHIVE;
    // Points the resource-folder variable at the archive's folder so preparation finds the archive
    // there; it must be set before ensure_runtime_ready runs.
    env->set_var(std::string(platform::kResourceDirEnv),
                 fs::path(MARROWBY_TEST_PAYLOAD_ARCHIVE).parent_path().string());
    // Preparation uses the fixture's config, store and events; on failure its error text is shown
    // and the test stops.
    auto st = ensure_runtime_ready(config, store, events);
    ASSERT_TRUE(st.has_value()) << st.error().text;
    // Root and workspace are resolved only after preparation, so they name what it installed;
    // value() throws if no workspace is usable.
    root = runtime_layout::resolve_runtime_root(*env, config);
    workspace = runtime_layout::resolve_runtime_workspace(*env, config).value();
  }

  void TearDown() override {
    // Results are discarded, so a child that has already exited does not fail the test; this frees
    // the ports and log files before the next test.
    for (auto& child : children) (void)child.terminate();
  }

  // value() throws when no free port is found, which ends the test with an exception.
  static std::uint16_t free_port() { return platform::find_free_port().value(); }

  // The environment the service manager composes: the shell's own, PATH with
  // the runtime's folders first, then the service's variables.
  platform::Environment environment(const std::vector<std::pair<std::string, std::string>>& vars) {
    // Starts from this process's own environment, so inherited variables reach the service.
    auto env = platform::current_environment();
    // The order is root, root/venv/bin, root/python-home/bin, workspace/.venv/bin and then the
    // shell's PATH, so the runtime's node and python are found before any others.
    std::string path = root.string() + ":" + (root / "venv/bin").string() + ":" + (root / "python-home/bin").string() +
                       ":" + (workspace / ".venv/bin").string();
    // When the shell has no PATH, the runtime folders alone make it up.
    if (auto shell_path = platform::find_environment_variable(env, "PATH")) path += ":" + *shell_path;
    platform::set_environment_variable(env, "PATH", path);
    // These two are set before the caller's pairs, so a pair with the same name is applied after
    // them.
    platform::set_environment_variable(env, "REELHALL_HOME", scratch.data_root().string());
    platform::set_environment_variable(env, "REELHALL_SOURCE_ROOT", workspace.string());
    for (const auto& [k, v] : vars) platform::set_environment_variable(env, k, v);
    return env;
  }

  platform::ChildProcess& spawn(fs::path program, std::vector<std::string> args, fs::path cwd,
                                platform::Environment env, const std::string& log) {
    // Output goes to logs/<log> under the data root, the file that log() reads back.
    platform::SpawnRequest req{std::move(program), std::move(args), std::move(cwd), std::move(env),
                               scratch.data_root() / "logs" / log};
    auto child = platform::ChildProcess::spawn(req);
    // The failure is recorded with its error text; EXPECT keeps going because the function must
    // return a reference.
    EXPECT_TRUE(child.has_value()) << child.error();
    children.push_back(std::move(*child));
    // Returns the element stored in the deque, not the local moved-from value, so the caller's
    // reference stays tied to the process TearDown ends.
    return children.back();
  }

  platform::ChildProcess& start_analysis(std::uint16_t port,
                                         std::vector<std::pair<std::string, std::string>> knobs = {}) {
    // The fixed variables go after the caller's knobs, so host, port and PYTHONPATH are applied
    // last; PYTHONPATH is relative to the workspace, which is the working folder.
    knobs.insert(knobs.end(), {{"PYTHONPATH", "apps/analysis-service/src"},
                               {"REELHALL_ANALYSIS_HOST", "127.0.0.1"},
                               {"REELHALL_ANALYSIS_PORT", std::to_string(port)}});
    // Runs the workspace venv's python with the analysis local server as a module.
    return spawn(runtime_layout::workspace_venv_python_path(root), {"-m", "reel_hall_analysis.api.local_server"},
                 workspace, environment(knobs), "analysis-api.log");
  }

  platform::ChildProcess& start_control_plane(std::uint16_t port,
                                              std::vector<std::pair<std::string, std::string>> knobs = {}) {
    // Host and port are appended after the knobs, as for the analysis service.
    knobs.insert(knobs.end(),
                 {{"REELHALL_CONTROL_PLANE_HOST", "127.0.0.1"}, {"REELHALL_CONTROL_PLANE_PORT", std::to_string(port)}});
    // The runtime's node strips type annotations and runs the control plane's local server script,
    // relative to the workspace.
    return spawn(root / "node", {"--experimental-strip-types", "apps/control-plane/src/cli/local_server.js"}, workspace,
                 environment(knobs), "control-plane.log");
  }

  platform::ChildProcess& start_web(std::uint16_t port) {
    return spawn(root / "node",
                 {(workspace / "apps/web/node_modules/next/dist/bin/next").string(), "start", "-p",
                  std::to_string(port), "-H", "127.0.0.1"},
                 workspace / "apps/web", environment({{"REELHALL_WEB_HOST", "127.0.0.1"}}), "web-ui.log");
  }

  static std::string url(std::uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // The first answer of the service (any status), waiting until it listens.
  static http::Response first_answer(std::uint16_t port, const std::string& path) {
    // Transport errors, such as nothing listening yet, are retried every 50 ms; any HTTP answer
    // ends the loop, so a 503 also counts.
    auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = http::send(http::Request::get(url(port, path)).timeouts(1s, 2s));
      if (r) return *r;
      std::this_thread::sleep_for(50ms);
    }
    // On timeout a failure is added and an empty Response is returned, so the caller's status
    // checks fail instead of reading garbage.
    ADD_FAILURE() << "nothing answered on " << url(port, path);
    return {};
  }

  // Polls until `done` holds for an answer, within the start bound.
  template <class F>
  static bool eventually(F&& done) {
    // The deadline is in the future on entry, so `done` runs at least once; it is checked every
    // 100 ms and false is returned after the bound, leaving the verdict to the caller.
    auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Gives the exit code if the child ended within the start bound, otherwise nullopt; a failed
  // try_wait is simply polled again.
  static std::optional<int> exit_code_within_bound(platform::ChildProcess& child) {
    std::optional<int> code;
    eventually([&] {
      auto check = child.try_wait();
      if (check && check->exited) code = check->exit_code;
      return code.has_value();
    });
    return code;
  }

  // Reads a service's whole log, attached to failed expectations to explain them.
  std::string log(const std::string& name) {
    return marrowby::testing::read_bytes(scratch.data_root() / "logs" / name);
  }
};

TEST_F(BundledStandins, PreparedRuntimeIsTheInstalledBundledPayload) {
  // The root must be bootable, sit directly in the payloads folder, carry the bundled- prefix, and
  // the runtime's ready marker must read "1".
  EXPECT_TRUE(runtime_layout::is_bootable_runtime(*env, root));
  EXPECT_EQ(root.parent_path(), payloads());
  EXPECT_TRUE(root.filename().string().starts_with("bundled-"));
  EXPECT_EQ(marrowby::testing::read_bytes(runtime() / "ready"), "1");
  // The programs the shell starts kept their execute bits.
  for (const fs::path& program : {root / "node", runtime_layout::workspace_venv_python_path(root),
                                  workspace / "apps/web/node_modules/next/dist/bin/next"}) {
    // Only the owner execute bit is checked.
    EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none) << program;
  }
  // Strict parsing; the version is compared with the one the build bundles.
  auto meta = parse_strict_json(marrowby::testing::read_bytes(root / "marrowby-payload-metadata.json"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ((*meta)["payload_version"], "0.2.9");
}

TEST_F(BundledStandins, AnalysisAnswersHealthStatusAndShutsDown) {
  std::uint16_t port = free_port();
  auto& analysis = start_analysis(port);
  // Health is polled until it answers 200 with "ok":true in the body; on timeout the service log
  // is printed.
  ASSERT_TRUE(eventually([&] {
    auto r = http::send(http::Request::get(url(port, "/health")).timeouts(1s, 2s));
    return r && r->status == 200 && r->body.find("\"ok\":true") != std::string::npos;
  })) << log("analysis-api.log");

  auto status = http::send(http::Request::get(url(port, "/status")));
  ASSERT_TRUE(status.has_value());
  // Compared as exact text, so key order and spacing matter.
  EXPECT_EQ(status->body, R"({"busy":false,"active_jobs":0})");

  // An empty POST with a JSON content type; "deferred":false means the service stops at once,
  // which the exit code 0 then confirms.
  auto shutdown = http::send(http::Request::post(url(port, "/shutdown"), "", "application/json"));
  ASSERT_TRUE(shutdown.has_value());
  EXPECT_EQ(shutdown->body, R"({"deferred":false})");
  EXPECT_EQ(exit_code_within_bound(analysis), 0);
  // The listening line with the chosen port shows that the port variable was honoured.
  EXPECT_NE(log("analysis-api.log").find("listening on http://127.0.0.1:" + std::to_string(port)), std::string::npos);
}

TEST_F(BundledStandins, ControlPlaneAndWebAnswerThroughTheNodeWrapper) {
  std::uint16_t cp_port = free_port();
  std::uint16_t web_port = free_port();
  // Both start before either is polled, so they come up side by side.
  start_control_plane(cp_port);
  start_web(web_port);

  auto health = first_answer(cp_port, "/health");
  EXPECT_EQ(health.status, 200) << log("control-plane.log");
  EXPECT_EQ(health.body, R"({"ok":true})");
  auto caps = http::send(http::Request::get(url(cp_port, "/capabilities")));
  ASSERT_TRUE(caps.has_value());
  // A wildcard origin header lets another origin read the answer.
  EXPECT_EQ(caps->header("Access-Control-Allow-Origin"), "*");
  auto body = parse_strict_json(caps->body);
  ASSERT_TRUE(body.has_value()) << caps->body;
  // With no knobs, the first snapshot is an available adapter.
  EXPECT_EQ((*body)["snapshots"][0]["adapter"], "producer_pal");
  EXPECT_EQ((*body)["snapshots"][0]["available"], true);
  EXPECT_TRUE((*body)["checkedAt"].is_string());

  auto page = first_answer(web_port, "/?desktop=1&desktopToken=abc");
  EXPECT_EQ(page.status, 200) << log("web-ui.log");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // The served page is expected to contain the text marrowby-invoke.
  EXPECT_NE(page.body.find("marrowby-invoke"), std::string::npos);
  // An unknown path gets 404 from the web server.
  EXPECT_EQ(first_answer(web_port, "/nope").status, 404);
}

// The integrations card's states come from these answers: adapters present
// and available, present and not available, absent, and a failing answer.
TEST_F(BundledStandins, CapabilitiesKnobsChooseTheAdaptersAndTheStatus) {
  struct Case {
    // Each case starts a fresh control plane with only the knobs it sets.
    const char* adapters;  // nullptr: knob unset
    const char* status;    // nullptr: knob unset
    int expected_status;
    const char* expected_snapshots;  // compact JSON of "snapshots", nullptr when failing
  };
  // Traced cases: no knobs gives the default two adapters; up/up marks both available;
  // "ableton_osc:down, nonsense" keeps the well-formed entry despite the blank and drops the
  // other; "none" gives an empty list; status "500" fails without a body check.
  const Case cases[] = {
      {nullptr, nullptr, 200,
       R"([{"adapter":"producer_pal","available":true},{"adapter":"ableton_osc","available":false}])"},
      {"producer_pal:up,ableton_osc:up", nullptr, 200,
       R"([{"adapter":"producer_pal","available":true},{"adapter":"ableton_osc","available":true}])"},
      {"ableton_osc:down, nonsense", nullptr, 200, R"([{"adapter":"ableton_osc","available":false}])"},
      {"none", nullptr, 200, "[]"},
      {nullptr, "500", 500, nullptr},
  };
  for (const auto& c : cases) {
    // Unset knobs show as "-" in the trace.
    SCOPED_TRACE(std::string(c.adapters ? c.adapters : "-") + " / " + (c.status ? c.status : "-"));
    std::vector<std::pair<std::string, std::string>> knobs;
    if (c.adapters) knobs.emplace_back("MARROWBY_STANDIN_CONTROL_PLANE_ADAPTERS", c.adapters);
    if (c.status) knobs.emplace_back("MARROWBY_STANDIN_CONTROL_PLANE_CAPABILITIES_STATUS", c.status);
    std::uint16_t port = free_port();
    // Every case gets its own port and process, ended at the bottom of the loop so the processes
    // don't pile up.
    auto& control = start_control_plane(port, knobs);
    auto caps = first_answer(port, "/capabilities");
    EXPECT_EQ(caps.status, c.expected_status) << log("control-plane.log");
    // The page reads it from its own origin.
    EXPECT_EQ(caps.header("Access-Control-Allow-Origin"), "*");
    if (c.expected_snapshots) {
      auto body = parse_strict_json(caps.body);
      ASSERT_TRUE(body.has_value()) << caps.body;
      // dump() is compact, so both order and spelling of the snapshot list must match exactly.
      EXPECT_EQ((*body)["snapshots"].dump(), c.expected_snapshots);
      EXPECT_TRUE((*body)["checkedAt"].is_string());
    }
    (void)control.terminate();
  }
}

TEST_F(BundledStandins, KnobsDelayHealthAndEndOneServiceWithAChosenCode) {
  std::uint16_t an_port = free_port();
  std::uint16_t cp_port = free_port();
  // The analysis service holds back healthy answers for 3 seconds after it starts.
  auto& analysis = start_analysis(an_port, {{"MARROWBY_STANDIN_HEALTH_DELAY_SECONDS", "3"}});
  // Aimed at the control plane alone, though the analysis inherits it too.
  auto& control = start_control_plane(cp_port, {{"MARROWBY_STANDIN_CONTROL_PLANE_EXIT_AFTER_SECONDS", "0.5"},
                                                {"MARROWBY_STANDIN_CONTROL_PLANE_EXIT_CODE", "7"}});

  // The first answer comes within the delay, so it is a 503 without "ok":true.
  auto early = first_answer(an_port, "/health");
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body.find("\"ok\":true"), std::string::npos);
  // After the delay, health turns to 200 with exactly {"ok":true}.
  EXPECT_TRUE(eventually([&] {
    auto r = http::send(http::Request::get(url(an_port, "/health")).timeouts(1s, 2s));
    return r && r->status == 200 && r->body == R"({"ok":true})";
  }));

  // The control plane ends by itself after half a second with code 7.
  EXPECT_EQ(exit_code_within_bound(control), 7);
  // The analysis service is still running after the control plane ended.
  auto still = analysis.try_wait();
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->exited);
}

TEST_F(BundledStandins, DeferredShutdownStaysBusyThenReportsDone) {
  std::uint16_t port = free_port();
  // Two busy polls with two active jobs are configured before the shutdown completes.
  start_analysis(port, {{"MARROWBY_STANDIN_SHUTDOWN_BUSY_POLLS", "2"}, {"MARROWBY_STANDIN_SHUTDOWN_ACTIVE_JOBS", "2"}});
  ASSERT_EQ(first_answer(port, "/health").status, 200);
  auto shutdown = http::send(http::Request::post(url(port, "/shutdown"), "", "application/json"));
  ASSERT_TRUE(shutdown.has_value());
  // Because it reports work in progress, the shutdown is deferred instead of immediate.
  EXPECT_EQ(shutdown->body, R"({"deferred":true})");
  // Each GET counts as a poll: the first two report busy with two jobs, and from the third on the
  // service reports idle.
  for (const char* expected : {R"({"busy":true,"active_jobs":2})", R"({"busy":true,"active_jobs":2})",
                               R"({"busy":false,"active_jobs":0})", R"({"busy":false,"active_jobs":0})"}) {
    auto status = http::send(http::Request::get(url(port, "/status")));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->body, expected);
  }
}

}  // namespace
}  // namespace marrowby::bootstrap
