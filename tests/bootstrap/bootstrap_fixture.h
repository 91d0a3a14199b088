#pragma once
// A scratch data root with a resource folder of its own, a FakeEnv whose
// variables point there, an application handle over a headless host on that
// Env that records events, and helpers to lay out payload folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bootstrap/bundled_payload.h"
#include "config/app_config.h"
#include "config/config_store.h"
#include "framework/app.h"
#include "framework/headless_host.h"
#include "payload_updater/archive_builder.h"
#include "platform/resources.h"
#include "shell_events/shell_events.h"
#include "testkit/fake_env.h"

namespace marrowby::bootstrap::testing {

namespace fs = std::filesystem;
using marrowby::testing::TarEntry;

// Public, so that the arrangements in tables of cases can use it.
class BootstrapTest : public ::testing::Test {
 public:
  marrowby::testing::ScratchHome scratch;
  fs::path resources = scratch.root() / "resources";
  std::shared_ptr<testkit::FakeEnv> env = [&] {
    auto e = std::make_shared<testkit::FakeEnv>(scratch.environment());
    e->set_var(std::string(platform::kResourceDirEnv), resources.string());
    // The updater counts as configured unless a test says otherwise.
    e->set_var("MARROWBY_RUNTIME_UPDATE_MANIFEST_URL", "https://payloads.invalid/m.json");
    return e;
  }();
  std::shared_ptr<framework::HeadlessHost> host = std::make_shared<framework::HeadlessHost>(env);
  framework::AppHandle app{host, std::make_shared<framework::StateMap>()};
  shell_events::ShellEvents events{app};
  config::ConfigStore store{*env, scratch.data_root()};
  config::AppConfig config = [&] {
    config::AppConfig c;
    c.reelhall_home = scratch.data_root();
    return c;
  }();

  fs::path runtime() const { return scratch.data_root() / "runtime"; }
  fs::path payloads() const { return runtime() / "payloads"; }
  fs::path archive() const { return resources / "payload.tar.gz"; }

  static void make_bootable(const fs::path& dir) {
    marrowby::testing::write_bytes(dir / "workspace/package.json", "{}");
    marrowby::testing::write_bytes(dir / "workspace/.venv/bin/python", "");
  }
  // A small archive that installs as a bootable runtime, plus `extra`.
  void write_bootable_archive(std::vector<TarEntry> extra = {}) {
    std::vector<TarEntry> entries{TarEntry::file("workspace/package.json", "{}"),
                                  TarEntry::file("workspace/.venv/bin/python", "#!/bin/sh\n", 0755)};
    entries.insert(entries.end(), extra.begin(), extra.end());
    marrowby::testing::write_tar_gz(archive(), entries);
  }
  void set_pointer(const std::string& text) {
    marrowby::testing::write_bytes(runtime() / "active-payload-version", text);
  }
  std::string pointer() const { return marrowby::testing::read_bytes(runtime() / "active-payload-version"); }
  static void set_mtime(const fs::path& p, std::int64_t seconds) {
    fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
  }
  std::string fingerprint() { return bundled_payload_fingerprint(*env, archive()).value(); }

  // Returns once a file written now gets a later time than `file`'s last
  // change: the file system's clock moves in ticks of a few milliseconds.
  void wait_for_file_clock_past(const fs::path& file) {
    auto changed = env->file_info(file).value().changed;
    const fs::path probe = scratch.root() / "clock-probe";
    for (int i = 0; i < 1'000'000; ++i) {
      marrowby::testing::write_bytes(probe, "");
      if (env->file_info(probe).value().modified > changed) return;
    }
    FAIL() << "the file system's clock never moved past " << file;
  }

  // The "marrowby://startup-step" payloads emitted so far, compact.
  std::vector<std::string> step_events() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : host->events()) {
      if (name == "marrowby://startup-step") out.push_back(payload.dump());
    }
    return out;
  }
  std::vector<std::string> payload_folders() const {
    std::vector<std::string> names;
    if (!fs::exists(payloads())) return names;
    for (const auto& e : fs::directory_iterator(payloads())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace marrowby::bootstrap::testing
