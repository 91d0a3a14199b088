#pragma once
// A scratch data root, a FakeEnv pointing there, the payload server stand-in,
// an application handle over a headless host that records events, and the
// conversions from the server's manifest description to the updater's
// records: what the download, staging and crash tests share.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "framework/app.h"
#include "framework/headless_host.h"
#include "payload_updater/archive_builder.h"
#include "payload_updater/manifest.h"
#include "payload_updater/update_client.h"
#include "shell_events/shell_events.h"
#include "testkit/fake_env.h"
#include "testkit/payload_server.h"

namespace marrowby::payload_updater::testing {

namespace fs = std::filesystem;

inline PayloadManifestFile to_record(const testkit::TestManifestFile& f) {
  return PayloadManifestFile{f.path, f.sha256, f.size_bytes, f.url, f.mode_unix};
}

inline PayloadPackageChunk to_record(const testkit::TestManifestChunk& c) {
  return PayloadPackageChunk{c.path, c.sha256, c.size_bytes, c.url, c.index, c.offset_bytes};
}

inline PayloadManifestPackage to_record(const testkit::TestManifestPackage& p) {
  PayloadManifestPackage out{p.id, p.archive_path, p.archive_sha256, p.archive_size_bytes, p.compression, {}};
  for (const auto& c : p.chunks) out.chunks.push_back(to_record(c));
  return out;
}

inline PayloadManifest to_record(const testkit::TestManifest& m) {
  PayloadManifest out;
  out.payload_version = m.payload_version;
  out.created_at = m.created_at;
  out.min_shell_version = m.min_shell_version;
  out.channel = m.channel;
  out.platform = m.platform;
  for (const auto& f : m.files) out.files.push_back(to_record(f));
  for (const auto& p : m.packages) out.packages.push_back(to_record(p));
  return out;
}

// What a test process writes to standard error while `run` runs.
template <class F>
std::string stderr_of(F&& run) {
  ::testing::internal::CaptureStderr();
  run();
  return ::testing::internal::GetCapturedStderr();
}

class UpdaterTest : public ::testing::Test {
 public:
  marrowby::testing::ScratchHome scratch;
  std::shared_ptr<testkit::FakeEnv> env = std::make_shared<testkit::FakeEnv>(scratch.environment());
  std::shared_ptr<framework::HeadlessHost> host = std::make_shared<framework::HeadlessHost>(env);
  framework::AppHandle app{host, std::make_shared<framework::StateMap>()};
  shell_events::ShellEvents events{app};
  testkit::PayloadServer server;
  RuntimeUpdateClient client{std::chrono::seconds(30)};
  config::AppConfig config = [&] {
    config::AppConfig c;
    c.reelhall_home = scratch.data_root();
    return c;
  }();

  fs::path home() const { return scratch.data_root(); }
  fs::path runtime() const { return home() / "runtime"; }
  fs::path payloads() const { return runtime() / "payloads"; }
  fs::path pointer_path() const { return runtime() / "active-payload-version"; }
  std::string pointer() const {
    std::error_code ec;
    if (!fs::exists(pointer_path(), ec)) return "";
    return marrowby::testing::read_bytes(pointer_path());
  }

  // Events before this call no longer count for step_details().
  void forget_events() { events_seen_ = host->events().size(); }

  // The details of the "marrowby://startup-step" events sent since the last
  // forget_events().
  std::vector<std::string> step_details() const {
    std::vector<std::string> out;
    auto all = host->events();
    for (std::size_t i = events_seen_; i < all.size(); ++i) {
      const auto& [name, payload] = all[i];
      if (name != "marrowby://startup-step") continue;
      const auto& d = payload["detail"];
      out.push_back(d.is_string() ? d.get<std::string>() : std::string("<null>"));
    }
    return out;
  }

  // Folders of the payloads folder whose names begin with ".staging-".
  std::vector<std::string> staging_folders() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(payloads(), ec)) return out;
    for (const auto& e : fs::directory_iterator(payloads()))
      if (e.path().filename().string().starts_with(".staging-")) out.push_back(e.path().filename().string());
    return out;
  }

  std::size_t events_seen_ = 0;

  static void make_bootable_tree(const fs::path& dir) {
    marrowby::testing::write_bytes(dir / "workspace/package.json", "{}");
    marrowby::testing::write_bytes(dir / "venv/bin/python", "#!/bin/sh\n");
  }
};

}  // namespace marrowby::payload_updater::testing
