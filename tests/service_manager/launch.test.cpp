// Launch, pid files, status and exit detection against shell stand-ins.
#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>

#include "platform/process.h"
#include "service_manager/fixture.h"
#include "service_manager/service_manager.h"
#include "testkit/files.h"

namespace marrowby::service_manager::testing {

using testkit::read_file;
using testkit::write_file;

namespace {

using namespace std::chrono_literals;

// Fixture for launching the three services against make_fake_runtime(): its helpers read back the
// lines each launched service printed into its log under the data root ("arg:", "cwd:", "env:",
// "service:") and build a started, tracked ServiceManager.
class LaunchTest : public ServiceTest {
 protected:
  // The log a service's output goes to under data_root_/logs; every check of arguments, folders
  // and environment reads this file.
  fs::path log(Service s) { return data_root_ / "logs" / log_file_name(s); }
  // Pid files live under data_root_/run, named by pid_file_name; tests check they exist only while
  // the matching process is still tracked.
  fs::path pid_file(Service s) { return data_root_ / "run" / pid_file_name(s); }

  // The lines the stand-in printed with the given prefix, without it.
  std::vector<std::string> lines(Service s, const std::string& prefix) {
    std::vector<std::string> out;
    // The whole log is read again on each call, so a call made too early sees only what was
    // written so far; wait_started exists for that reason.
    std::istringstream in(read(log(s)));
    for (std::string line; std::getline(in, line);) {
      // rfind(prefix, 0) == 0 is a starts-with test: with prefix "arg:" the line "arg:-m" yields
      // "-m", while a line that merely contains "arg:" later is skipped.
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }
  std::optional<std::string> env(Service s, const std::string& name) {
    for (const auto& kv : lines(s, "env:")) {
      // Matching "NAME=" rather than NAME keeps one variable from matching a longer one that
      // shares its start; "env:HF_HOME=" yields an empty string, which the table below keeps apart
      // from nullopt, meaning the variable was absent.
      if (kv.rfind(name + "=", 0) == 0) return kv.substr(name.size() + 1);
    }
    // Absent and empty differ: nullopt here is what the expectations use for a variable the launch
    // must not set.
    return std::nullopt;
  }
  // Waits until the stand-in has printed its environment.
  void wait_started(Service s) {
    // An ASSERT inside a void helper returns only from the helper, so the calling test continues
    // after a timeout and its own checks then fail on the incomplete log.
    ASSERT_TRUE(eventually([&] { return read(log(s)).find("env:") != std::string::npos; }));
  }
  void make_exit(Service s, int code) {
    // Writes the code into data_root_/exit-<service name>; the tests then see that service exit
    // with that code, so the file must be removed before a relaunch.
    ASSERT_TRUE(write_file(data_root_ / ("exit-" + std::string(service_name(s))), std::to_string(code)));
  }
  ServiceManager started_manager() {
    make_fake_runtime();
    ServiceManager m(*env_, test_config(), workspace_, runtime_);
    auto started = start_all(m);
    // EXPECT rather than ASSERT so the manager is still tracked and returned even when the start
    // failed.
    EXPECT_TRUE(started) << started.error();
    track(m);
    return m;
  }
};

TEST_F(LaunchTest, StartsTheThreeServicesWithTheirCommandLinesFoldersAndEnvironment) {
  // The services start from the door's environment, not the process's.
  set_var("HF_HOME", "");
  // Unset, so the analysis receives runtime_/model-cache/torch instead.
  set_var("TORCH_HOME", std::nullopt);
  // Exists only in env_, so seeing it in the analysis environment proves the services inherit the
  // door's variables rather than the test process's.
  set_var("SHELL_ONLY_VARIABLE", "inherited");
  make_fake_runtime();
  auto cfg = test_config();
  // Opting in turns into REELHALL_ISSUE_REPORTING_OPT_IN=1 for the analysis service.
  cfg.issue_reporting_opt_in = true;
  ServiceManager m(*env_, cfg, workspace_, runtime_);
  // Monitoring begins only once start_all succeeds.
  ASSERT_FALSE(m.is_monitoring());
  ASSERT_TRUE(start_all(m));
  track(m);
  EXPECT_TRUE(m.is_monitoring());
  for (Service s : kServices) wait_started(s);

  const std::string home = data_root_.string();
  const std::string ws = workspace_.string();
  EXPECT_EQ(lines(Service::analysis, "arg:"), (std::vector<std::string>{"-m", "reel_hall_analysis.api.local_server"}));
  EXPECT_EQ(lines(Service::control_plane, "arg:"),
            (std::vector<std::string>{"--experimental-strip-types", "apps/control-plane/src/cli/local_server.js"}));
  EXPECT_EQ(lines(Service::web, "arg:"),
            (std::vector<std::string>{ws + "/apps/web/node_modules/next/dist/bin/next", "start", "-p",
                                      std::to_string(cfg.web_port), "-H", "127.0.0.1"}));
  EXPECT_EQ(lines(Service::analysis, "cwd:"), std::vector<std::string>{ws});
  EXPECT_EQ(lines(Service::control_plane, "cwd:"), std::vector<std::string>{ws});
  // Only the web UI runs from apps/web; analysis and control plane both run from the workspace
  // root.
  EXPECT_EQ(lines(Service::web, "cwd:"), std::vector<std::string>{ws + "/apps/web"});

  // Both the control plane and the web UI are pointed at the analysis service through this same
  // base URL.
  const std::string analysis_base = "http://127.0.0.1:" + std::to_string(cfg.analysis_port);
  struct Expect {
    Service service;
    const char* name;
    // nullopt means the variable must be absent from that service's environment.
    std::optional<std::string> value;
  } expected[] = {
      {Service::analysis, "PYTHONPATH", "apps/analysis-service/src"},
      {Service::analysis, "REELHALL_HOME", home},
      {Service::analysis, "REELHALL_SOURCE_ROOT", ws},
      {Service::analysis, "REELHALL_FIXTURES_ROOT", ws + "/jams"},
      {Service::analysis, "REELHALL_ANALYSIS_HOST", "127.0.0.1"},
      {Service::analysis, "REELHALL_ANALYSIS_PORT", std::to_string(cfg.analysis_port)},
      {Service::analysis, "REELHALL_ISSUE_REPORTING_OPT_IN", "1"},
      {Service::analysis, "REELHALL_ENABLE_TAGGING_ML", "1"},
      {Service::analysis, "HF_HOME", ""},  // present in the shell, so inherited
      {Service::analysis, "TORCH_HOME", runtime_.string() + "/model-cache/torch"},
      {Service::analysis, "XDG_CACHE_HOME", runtime_.string() + "/model-cache/xdg"},
      {Service::analysis, "HF_HUB_DISABLE_TELEMETRY", "1"},
      {Service::analysis, "PYTHONHOME", std::nullopt},  // no python-home folder
      {Service::analysis, "SHELL_ONLY_VARIABLE", "inherited"},
      {Service::analysis, "REELHALL_CONTROL_PLANE_PORT", std::nullopt},
      {Service::control_plane, "REELHALL_CONTROL_PLANE_HOST", "127.0.0.1"},
      {Service::control_plane, "REELHALL_CONTROL_PLANE_PORT", std::to_string(cfg.control_plane_port)},
      {Service::control_plane, "REELHALL_ANALYSIS_API_BASE_URL", analysis_base},
      {Service::control_plane, "REELHALL_FIXTURES_ROOT", ws + "/jams"},
      {Service::control_plane, "PYTHONPATH", std::nullopt},
      {Service::control_plane, "REELHALL_ENABLE_TAGGING_ML", std::nullopt},
      {Service::web, "REELHALL_WEB_HOST", "127.0.0.1"},
      {Service::web, "REELHALL_WEB_PORT", std::to_string(cfg.web_port)},
      {Service::web, "REELHALL_SOURCE_ROOT", ws},
      {Service::web, "REELHALL_ANALYSIS_API_BASE_URL", analysis_base},
      {Service::web, "REELHALL_CONTROL_PLANE_API_BASE_URL",
       "http://127.0.0.1:" + std::to_string(cfg.control_plane_port)},
      {Service::web, "REELHALL_FIXTURES_ROOT", std::nullopt},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(env(e.service, e.name), e.value) << service_name(e.service) << " " << e.name;
  }
  // The search path: runtime (it holds node), runtime/venv/bin, then the shell's.
  const std::string shell_path = env_->var("PATH").value_or("");
  for (Service s : kServices) {
    // With runtime_ "/r" and a shell PATH "/usr/bin" this expects "/r:/r/venv/bin:/usr/bin" for
    // all three services.
    EXPECT_EQ(env(s, "PATH"), runtime_.string() + ":" + runtime_.string() + "/venv/bin:" + shell_path);
  }
  // The hf cache folder is created even though HF_HOME itself was inherited from the shell.
  EXPECT_TRUE(fs::is_directory(runtime_ / "model-cache" / "hf"));

  // Pid files: exactly the three, each the decimal id without a line end.
  std::vector<std::string> names;
  for (auto& entry : fs::directory_iterator(data_root_ / "run")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"analysis.pid", "control-plane.pid", "web.pid"}));
  // read compares the whole file, so any trailing newline after the id would fail this.
  for (Service s : kServices) EXPECT_EQ(read(pid_file(s)), std::to_string(m.service(s).process->id()));

  // Nothing answers health: all three are starting.
  auto records = service_status_snapshot(m);
  ASSERT_EQ(records.size(), 3u);
  for (Service s : kServices) {
    // Records are indexed by the Service enumerator's value, so snapshot order follows kServices.
    const auto& r = records[static_cast<int>(s)];
    EXPECT_EQ(r.name, service_name(s));
    EXPECT_EQ(r.status, ServiceState::starting);
    EXPECT_EQ(r.pid, m.service(s).process->id());
    EXPECT_EQ(r.port, service_port(cfg, s));
    // The elapsed whole seconds depend on timing, hence \d+ rather than a fixed number.
    EXPECT_TRUE(
        std::regex_match(r.detail.value_or(""), std::regex(R"(Process started \d+s ago; waiting for health check\.)")))
        << r.detail.value_or("");
  }

  ASSERT_TRUE(stop_all(m));
  for (const auto& r : service_status_snapshot(m)) {
    EXPECT_EQ(r.status, ServiceState::stopped);
    EXPECT_EQ(r.pid, std::nullopt);
    EXPECT_EQ(r.detail, "Not running.");
    // Once stopped, pid and detail change but the configured port is still reported.
    EXPECT_TRUE(r.port.has_value());
  }
}

TEST_F(LaunchTest, APythonOnlyInTheWorkspaceVenvIsUsedAndLogsStartEmpty) {
  make_fake_runtime();
  fs::create_directories(workspace_ / ".venv" / "bin");
  // Only the workspace .venv keeps a python after this; runtime_/venv is gone entirely.
  fs::rename(runtime_ / "venv" / "bin" / "python", workspace_ / ".venv" / "bin" / "python");
  fs::remove_all(runtime_ / "venv");
  // A python-home folder exists, but with no runtime venv PYTHONHOME is still not set.
  fs::create_directories(runtime_ / "python-home" / "bin");
  fs::create_directories(data_root_ / "logs");
  // Content from an earlier run, which the launch must truncate away.
  for (Service s : kServices) ASSERT_TRUE(write_file(log(s), "line from an earlier run\n"));

  ServiceManager m(*env_, test_config(), workspace_, runtime_);
  ASSERT_TRUE(start_all(m));
  track(m);
  for (Service s : kServices) wait_started(s);
  for (Service s : kServices) EXPECT_EQ(read(log(s)).find("earlier run"), std::string::npos);
  EXPECT_EQ(lines(Service::analysis, "service:"), std::vector<std::string>{"analysis"});
  // python-home without venv: no PYTHONHOME.
  EXPECT_EQ(env(Service::analysis, "PYTHONHOME"), std::nullopt);
  const std::string shell_path = env_->var("PATH").value_or("");
  // runtime_/venv/bin no longer exists, so it drops out and python-home/bin and the workspace
  // .venv/bin take its place before the shell's PATH.
  EXPECT_EQ(env(Service::web, "PATH"), runtime_.string() + ":" + runtime_.string() +
                                           "/python-home/bin:" + workspace_.string() + "/.venv/bin:" + shell_path);
  EXPECT_TRUE(stop_all(m));
}

TEST_F(LaunchTest, NoPythonAnswersTheSearchedPathsAndStartsNothing) {
  make_fake_runtime();
  fs::remove(runtime_ / "venv" / "bin" / "python");
  ServiceManager m(*env_, test_config(), workspace_, runtime_);
  auto started = start_all(m);
  ASSERT_FALSE(started);
  // The error lists both searched locations in search order: the runtime venv first, then the
  // workspace .venv.
  EXPECT_EQ(started.error(),
            "No Python binary found. The runtime payload may be damaged \u2014 try reinstalling the application. "
            "Searched: " +
                (runtime_ / "venv/bin/python").string() + ", " + (workspace_ / ".venv/bin/python").string());
  EXPECT_FALSE(m.has_processes());
  EXPECT_FALSE(m.is_monitoring());
  // Python is resolved before anything is spawned, so no child process exists at all.
  EXPECT_TRUE(platform::child_process_ids().empty());
}

TEST_F(LaunchTest, AFailedLaunchStopsTheServicesThisCallAlreadyStarted) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string()> error;
  };
  // In the first case control-plane cannot be spawned because node is neither in the runtime nor
  // on a PATH made of one empty folder; in the second, the injected write failure on web-ui.log is
  // returned word for word as the error.
  const Case cases[] = {
      {"node is nowhere on the search path",
       [&] {
         fs::remove(runtime_ / "node");
         set_var("PATH", (tmp_ / "empty-bin").string());
       },
       [] { return std::string("Failed to start control plane (node): No such file or directory (os error 2)"); }},
      {"the web UI's log cannot be emptied",
       [&] { env_->fail_writes_to(data_root_ / "logs" / "web-ui.log", "Permission denied (os error 13)"); },
       [] { return std::string("Permission denied (os error 13)"); }},
  };
  // Kept so each case can restore the shell's PATH after changing it.
  const auto shell_path = env_->var("PATH");
  for (const auto& c : cases) {
    // Run again for each case because the first case removes runtime_/node.
    make_fake_runtime();
    c.arrange();
    ServiceManager m(*env_, test_config(), workspace_, runtime_);
    auto started = start_all(m);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(), c.error()) << c.name;
    EXPECT_FALSE(m.has_processes()) << c.name;
    EXPECT_FALSE(m.is_monitoring()) << c.name;
    // The stand-ins spawned first were stopped, not left behind.
    EXPECT_TRUE(platform::child_process_ids().empty()) << c.name;
    // The analysis pid file written for the already-started service must be removed along with its
    // process.
    EXPECT_FALSE(fs::exists(data_root_ / "run" / "analysis.pid")) << c.name;
    // Resets injected failures and PATH so the next case starts clean.
    env_->clear_failures();
    set_var("PATH", shell_path);
  }
}

TEST_F(LaunchTest, SearchPathLeavesOutMissingFoldersAndAShellPathThatIsNotUtf8) {
  make_fake_runtime();
  fs::remove(runtime_ / "node");
  fs::remove_all(runtime_ / "venv");
  // No PATH, no node and no venv: every part of the search path is missing, so it is empty.
  set_var("PATH", std::nullopt);
  EXPECT_EQ(ServiceManager(*env_, test_config(), workspace_, runtime_).path_env(), "");
  // A PATH containing bytes that are not valid UTF-8 is dropped as a whole, not just its bad
  // entry, so even /usr/bin is lost.
  set_var("PATH", "/usr/bin:/opt/\xff\xfe");
  EXPECT_EQ(ServiceManager(*env_, test_config(), workspace_, runtime_).path_env(), "");
  set_var("PATH", "/usr/bin");
  ServiceManager m(*env_, test_config(), workspace_, runtime_);
  EXPECT_EQ(m.path_env(), "/usr/bin");
  EXPECT_EQ(m.logs_dir(), data_root_ / "logs");
  // Asking for logs_dir only computes the path; it creates no folder.
  EXPECT_FALSE(fs::exists(data_root_ / "logs"));
}

TEST_F(LaunchTest, NextScriptIsLookedUpInTheWebAppThenTheWorkspace) {
  make_fake_runtime();
  const fs::path in_web = workspace_ / "apps/web/node_modules/next/dist/bin/next";
  const fs::path in_root = workspace_ / "node_modules/next/dist/bin/next";
  // Neither script exists yet, and the web app's location is the answer by default.
  EXPECT_EQ(resolve_next_bin(*env_, workspace_), in_web);
  fs::create_directories(in_root.parent_path());
  ASSERT_TRUE(write_file(in_root, ""));
  EXPECT_EQ(resolve_next_bin(*env_, workspace_), in_root);
  fs::create_directories(in_web.parent_path());
  ASSERT_TRUE(write_file(in_web, ""));
  // Once both exist, the web app's copy wins over the workspace root's.
  EXPECT_EQ(resolve_next_bin(*env_, workspace_), in_web);
}

TEST_F(LaunchTest, AnExitIsReportedOnceThenTheServiceReadsAsStopped) {
  auto m = started_manager();
  // Nothing has exited yet, so the first poll reports nothing.
  EXPECT_TRUE(collect_exited_services(m).empty());
  make_exit(Service::web, 1);
  std::vector<shell_events::ServiceExitedPayload> exits;
  // The exit happens asynchronously, so detection is polled until it shows up.
  ASSERT_TRUE(eventually([&] {
    exits = collect_exited_services(m);
    return !exits.empty();
  }));
  EXPECT_EQ(exits, (std::vector<shell_events::ServiceExitedPayload>{{"web", 1, false}}));
  // Only the exited service's pid file is removed; the others stay.
  EXPECT_FALSE(fs::exists(pid_file(Service::web)));
  EXPECT_TRUE(fs::exists(pid_file(Service::analysis)));
  // A second call reports the same exit again as nothing: each exit is reported once.
  EXPECT_TRUE(collect_exited_services(m).empty());
  auto records = service_status_snapshot(m);
  // Index 2 is web and 0 is analysis, following service order.
  EXPECT_EQ(records[2].status, ServiceState::stopped);
  EXPECT_EQ(records[2].detail, "Not running.");
  EXPECT_EQ(records[0].status, ServiceState::starting);

  // Two at once come in service order; a crash by signal reads 128 + signal.
  platform::kill_process(m.service(Service::control_plane).process->id());
  make_exit(Service::analysis, 3);
  // Waits until both have exited so that a single collect call sees the two exits together.
  ASSERT_TRUE(eventually([&] {
    return m.service(Service::analysis).process->try_wait().value_or(platform::ExitCheck{}).exited &&
           m.service(Service::control_plane).process->try_wait().value_or(platform::ExitCheck{}).exited;
  }));
  // Analysis is listed before control-plane by service order, whatever order they exited in; the
  // killed control plane reads 128 plus its signal number.
  EXPECT_EQ(collect_exited_services(m),
            (std::vector<shell_events::ServiceExitedPayload>{{"analysis", 3, false}, {"control-plane", 137, false}}));
  EXPECT_FALSE(m.has_processes());
  // Stopping after every service has already exited still succeeds.
  EXPECT_TRUE(stop_all(m));
}

TEST_F(LaunchTest, StatusReportsAnExitOnceAndRemovesItsPidFile) {
  auto m = started_manager();
  make_exit(Service::analysis, 1);
  ASSERT_TRUE(eventually(
      [&] { return m.service(Service::analysis).process->try_wait().value_or(platform::ExitCheck{}).exited; }));
  auto first = service_status_snapshot(m);
  // The first snapshot after the exit reaps it: failed with the exit code, no pid, and the pid
  // file removed.
  EXPECT_EQ(first[0], (ServiceStatusRecord{"analysis", ServiceState::failed, std::nullopt, m.config().analysis_port,
                                           "Process exited with code 1."}));
  EXPECT_FALSE(fs::exists(pid_file(Service::analysis)));
  // Later snapshots see only a stopped service.
  auto second = service_status_snapshot(m);
  EXPECT_EQ(second[0], (ServiceStatusRecord{"analysis", ServiceState::stopped, std::nullopt, m.config().analysis_port,
                                            "Not running."}));
  // The exit the status reaped is left for the exit detection, once.
  EXPECT_EQ(collect_exited_services(m), (std::vector<shell_events::ServiceExitedPayload>{{"analysis", 1, false}}));
  // Status reaping did not consume the exit for detection, yet detection still reports it only
  // once.
  EXPECT_TRUE(collect_exited_services(m).empty());

  // One the services were stopped after is not: a relaunch watches only its
  // own processes.
  make_exit(Service::web, 2);
  // The web exit happens before stop_all and is reaped by the snapshot, so it belongs to the old
  // launch.
  ASSERT_TRUE(
      eventually([&] { return m.service(Service::web).process->try_wait().value_or(platform::ExitCheck{}).exited; }));
  (void)service_status_snapshot(m);
  ASSERT_TRUE(stop_all(m));
  // Without removing these files the relaunched services would exit again with the stored codes.
  for (Service s : kServices) fs::remove(data_root_ / ("exit-" + std::string(service_name(s))));
  ASSERT_TRUE(start_all(m));
  track(m);
  // The earlier web exit is not carried over to the new launch.
  EXPECT_TRUE(collect_exited_services(m).empty());
  EXPECT_TRUE(stop_all(m));
}

TEST_F(LaunchTest, NoExitsAreReportedBeforeStartOrAfterAStop) {
  make_fake_runtime();
  ServiceManager fresh(*env_, test_config(), workspace_, runtime_);
  // A manager that never started has nothing to report.
  EXPECT_TRUE(collect_exited_services(fresh).empty());

  auto m = started_manager();
  ASSERT_TRUE(stop_all(m));
  // After stop_all the manager is stopping and no longer monitoring, and detection stays silent
  // while stopping.
  EXPECT_TRUE(m.is_stopping());
  EXPECT_FALSE(m.is_monitoring());
  EXPECT_TRUE(collect_exited_services(m).empty());

  // A relaunch on the stopped manager watches its new processes again.
  ASSERT_TRUE(start_all(m));
  track(m);
  // A new start clears the stopping state so exits are reported again.
  EXPECT_FALSE(m.is_stopping());
  make_exit(Service::control_plane, 2);
  std::vector<shell_events::ServiceExitedPayload> exits;
  ASSERT_TRUE(eventually([&] {
    exits = collect_exited_services(m);
    return !exits.empty();
  }));
  EXPECT_EQ(exits, (std::vector<shell_events::ServiceExitedPayload>{{"control-plane", 2, false}}));
  EXPECT_TRUE(stop_all(m));
}

TEST_F(LaunchTest, StartingTurnsIntoFailedAtThirtyWholeSeconds) {
  make_fake_runtime();
  // A real sleep process is placed into a bare ServiceProcess slot so service_status can be driven
  // with chosen start times.
  platform::SpawnRequest req;
  req.program = "/bin/sleep";
  req.arguments = {"30"};
  auto child = platform::ChildProcess::spawn(req);
  ASSERT_TRUE(child);
  groups_.push_back(child->id());
  ServiceProcess slot;
  const auto pid = child->id();
  slot.process.emplace(std::move(*child));
  const auto now = Clock::now();
  // 29,999 ms truncates to 29 whole seconds, which is still starting.
  slot.started_at = now - std::chrono::milliseconds(29'999);
  auto line = service_status(slot, false, now);
  EXPECT_EQ(line.state, ServiceState::starting);
  EXPECT_EQ(line.detail, "Process started 29s ago; waiting for health check.");
  // At exactly 30 s the still-running but unhealthy process becomes failed, and its pid is still
  // reported.
  slot.started_at = now - 30s;
  line = service_status(slot, false, now);
  EXPECT_EQ(line.state, ServiceState::failed);
  EXPECT_EQ(line.pid, pid);
  EXPECT_EQ(line.detail, "Process is still running but did not become healthy after 30s.");
  // A passing health check makes it healthy regardless of elapsed time.
  line = service_status(slot, true, now);
  EXPECT_EQ(line.state, ServiceState::healthy);
  EXPECT_EQ(line.detail, "Health check responding.");
  slot.started_at = now + 5s;  // a clock reading earlier than the start counts as 0
  EXPECT_EQ(service_status(slot, false, now).detail, "Process started 0s ago; waiting for health check.");
  // stop_child clears both the process and the start time from the slot.
  EXPECT_TRUE(stop_child(*env_, slot, "sleep"));
  EXPECT_FALSE(slot.process);
  EXPECT_FALSE(slot.started_at);
}

TEST_F(LaunchTest, PidFilesFailSilentlyWhenRunIsAFile) {
  make_fake_runtime();
  // With run being a regular file no pid file can be written; the start must still succeed and
  // leave the file as it was.
  ASSERT_TRUE(write_file(data_root_ / "run", "not a folder"));
  ServiceManager m(*env_, test_config(), workspace_, runtime_);
  cleanup_orphans(m);
  ASSERT_TRUE(start_all(m));
  track(m);
  EXPECT_TRUE(fs::is_regular_file(data_root_ / "run"));
  EXPECT_TRUE(stop_all(m));
  fs::remove(data_root_ / "run");
}

TEST_F(LaunchTest, PidFileWorkLeavesWhatALinkedRunOrRuntimeLeadsToAlone) {
  const fs::path home = data_root_;
  ASSERT_TRUE(testkit::create_folders(home));
  struct Case {
    const char* name;
    // Exactly one of run and runtime is a symbolic link to the outside folder per case.
    const char* linked;  // the folder of the data root that is a link
    std::function<void()> work;
  };
  const Case cases[] = {
      {"the clean-up through a linked run", "run", [&] { cleanup_orphans(*env_, home); }},
      {"the clean-up beside a linked runtime", "runtime", [&] { cleanup_orphans(*env_, home); }},
      {"writing a pid file into a linked run", "run", [&] { write_pid_file(*env_, home, "web.pid", 4242); }},
      {"removing a pid file from a linked run", "run", [&] { remove_pid_file(*env_, home, "analysis.pid"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path outside = tmp_ / "outside";
    ASSERT_TRUE(testkit::create_folders(outside / "work"));
    ASSERT_TRUE(write_file(outside / "notes.txt", "kept\n"));
    // The linked folder points outside the data root; the other one is a real folder with a work
    // subfolder.
    for (const std::string folder : {"run", "runtime"}) {
      if (folder == c.linked) {
        fs::create_symlink(outside, home / folder);
      } else {
        fs::create_directories(home / folder / "work");
      }
    }
    // A process that works in the runtime folder as a service would, named
    // by a pid file written after it started: recognisably a service, were
    // the folders the data root's own.
    platform::SpawnRequest req;
    req.program = "/bin/sleep";
    req.arguments = {"300"};
    // When runtime is the link this working folder lies outside the data root, so the process must
    // not count as a service.
    req.working_dir = home / "runtime" / "work";
    auto sleeper = platform::ChildProcess::spawn(req);
    ASSERT_TRUE(sleeper) << sleeper.error();
    groups_.push_back(sleeper->id());
    // When run is the link this pid file is written through it into outside.
    ASSERT_TRUE(write_file(home / "run" / "analysis.pid", std::to_string(sleeper->id())));
    // The snapshot is taken after the pid file was written, so a pid file that landed outside
    // counts as part of the state that must survive unchanged.
    const auto before = testkit::folder_tree(outside);

    c.work();
    EXPECT_TRUE(platform::process_running(sleeper->id()));
    // The work must neither stop the sleeper nor change anything under outside, not even the pid
    // file written there.
    EXPECT_EQ(testkit::folder_tree(outside), before);

    ASSERT_TRUE(sleeper->terminate());
    // fs::remove deletes the link itself, not what it points to; remove_all on the missing folder
    // then does nothing.
    fs::remove(home / c.linked);
    fs::remove_all(home / "run");
    fs::remove_all(home / "runtime");
    fs::remove_all(outside);
  }
}

TEST_F(LaunchTest, TheLogsOfALaunchNeverEmptyAFileOutsideTheDataRoot) {
  const fs::path logs = data_root_ / "logs";
  struct Case {
    const char* name;
    std::function<void(const fs::path& outside)> arrange;
    std::optional<std::string> refusal;  // without one the services start
  };
  // A linked logs folder is refused before anything starts; hard-linked log files are instead
  // replaced, so the launch goes ahead and the outside files keep "kept".
  const Case cases[] = {
      {"logs is a link to another folder", [&](const fs::path& outside) { fs::create_symlink(outside, logs); },
       logs.string() +
           " is a symbolic link: the shell writes only inside the data root's own folders. Remove the link to "
           "continue."},
      {"each log is a second name of a file outside",
       [&](const fs::path& outside) {
         fs::create_directories(logs);
         for (Service s : kServices) fs::create_hard_link(outside / log_file_name(s), log(s));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_fake_runtime();
    const fs::path outside = tmp_ / "outside";
    ASSERT_TRUE(testkit::create_folders(outside));
    for (Service s : kServices) ASSERT_TRUE(write_file(outside / log_file_name(s), "kept\n"));
    c.arrange(outside);
    // Taken before the launch so that any write or truncation through a link or second name would
    // change it.
    const auto before = testkit::folder_tree(outside);

    ServiceManager m(*env_, test_config(), workspace_, runtime_);
    auto started = start_all(m);
    EXPECT_EQ(started.has_value(), !c.refusal);
    if (c.refusal) {
      // The ternary avoids calling error() on a launch that unexpectedly succeeded.
      EXPECT_EQ(started ? std::string() : started.error(), *c.refusal);
    }
    if (started) {
      track(m);
      for (Service s : kServices) {
        wait_started(s);
        EXPECT_EQ(lines(s, "service:"), std::vector<std::string>{std::string(service_name(s))});
        // A link count of 1 shows the log became a file of its own rather than another name of the
        // file outside.
        EXPECT_EQ(fs::hard_link_count(log(s)), 1u);
      }
      EXPECT_TRUE(stop_all(m));
    }
    // Refused or stopped, no child process may remain.
    EXPECT_TRUE(platform::child_process_ids().empty());
    EXPECT_EQ(testkit::folder_tree(outside), before);

    fs::remove_all(logs);
    fs::remove_all(outside);
  }
}

TEST_F(LaunchTest, CleanupOrphansRemovesOnlyTheThreePidFiles) {
  make_fake_runtime();
  fs::create_directories(data_root_ / "run");
  // other.pid is not one of the three service names and must survive.
  for (const char* f : {"analysis.pid", "control-plane.pid", "web.pid", "other.pid"}) {
    ASSERT_TRUE(write_file(data_root_ / "run" / f, "123"));
  }
  ServiceManager m(*env_, test_config(), workspace_, runtime_);
  cleanup_orphans(m);
  EXPECT_FALSE(fs::exists(data_root_ / "run" / "analysis.pid"));
  EXPECT_FALSE(fs::exists(data_root_ / "run" / "web.pid"));
  EXPECT_TRUE(fs::exists(data_root_ / "run" / "other.pid"));
}

TEST_F(LaunchTest, CleanupOrphansStopsOnlyWhatIsRecognisablyAService) {
  make_fake_runtime();
  const fs::path pid_file = data_root_ / "run" / "analysis.pid";
  fs::create_directories(data_root_ / "run");
  // Each sleep is started in the given folder; the working folder is what tells a service from an
  // unrelated process.
  auto sleeper = [&](const fs::path& folder) {
    platform::SpawnRequest req;
    req.program = "/bin/sleep";
    req.arguments = {"300"};
    req.working_dir = folder;
    auto child = platform::ChildProcess::spawn(req);
    EXPECT_TRUE(child) << child.error();
    groups_.push_back(child->id());
    return std::move(*child);
  };
  struct Case {
    const char* name;
    std::function<std::uint32_t(std::vector<platform::ChildProcess>&)> named;  // the id the file names
    std::chrono::seconds file_age;
    bool stopped;
  };
  const Case cases[] = {
      {"a service left behind", [&](auto& kept) { return kept.emplace_back(sleeper(workspace_)).id(); }, 0s, true},
      {"a process working elsewhere", [&](auto& kept) { return kept.emplace_back(sleeper(tmp_)).id(); }, 0s, false},
      {"a process started after the file was written (its id was reused)",
       [&](auto& kept) { return kept.emplace_back(sleeper(workspace_ / "apps" / "web")).id(); }, 60s, false},
      {"a process that does not lead its own group",
       [&](auto& kept) {
         platform::SpawnRequest req;
         req.program = "/bin/sh";
         // The shell backgrounds a sleep and records its id, so the id in the file belongs to a
         // member of the shell's group rather than its leader.
         req.arguments = {"-c", "sleep 300 & echo $! > member.pid; wait"};
         req.working_dir = workspace_;
         auto child = platform::ChildProcess::spawn(req);
         EXPECT_TRUE(child) << child.error();
         groups_.push_back(child->id());
         kept.push_back(std::move(*child));
         // The id is written asynchronously, so this waits until member.pid has content.
         EXPECT_TRUE(eventually([&] { return !read_file(workspace_ / "member.pid").value_or("").empty(); }));
         return static_cast<std::uint32_t>(std::stoul(read(workspace_ / "member.pid")));
       },
       0s, false},
  };
  for (const auto& c : cases) {
    std::vector<platform::ChildProcess> kept;
    const std::uint32_t pid = c.named(kept);
    ASSERT_TRUE(write_file(pid_file, std::to_string(pid)));
    // Backdating the file by 60 s makes the process appear to have started after the file was
    // written.
    fs::last_write_time(pid_file, fs::file_time_type::clock::now() - c.file_age);

    cleanup_orphans(*env_, data_root_);
    // The pid file is removed in every case, whether or not its process was stopped.
    EXPECT_FALSE(fs::exists(pid_file)) << c.name;
    EXPECT_EQ(!platform::process_running(pid), c.stopped) << c.name;
    for (auto& child : kept) {
      auto exit = child.try_wait();
      ASSERT_TRUE(exit) << c.name;
      // For each kept child, having exited must match whether the case expects a stop; the
      // remaining ones are terminated afterwards.
      EXPECT_EQ(exit->exited, c.stopped) << c.name;
      (void)child.terminate();
    }
  }
  // A file that names no live process, or nothing that is a process id.
  for (const char* content : {"", "abc", "0", "99999999999"}) {
    ASSERT_TRUE(write_file(pid_file, content));
    cleanup_orphans(*env_, data_root_);
    EXPECT_FALSE(fs::exists(pid_file)) << content;
  }
}

}  // namespace
}  // namespace marrowby::service_manager::testing
