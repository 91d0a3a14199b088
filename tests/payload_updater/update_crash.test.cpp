// A runtime payload update killed (SIGKILL) at every step it takes on the
// disk, in a process of its own: the payload that was active stays active
// and bootable (or the new one is, complete, once its pointer switch went
// through), and the next update completes the switch and leaves no staging
// folder behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "payload_updater/staging.h"
#include "payload_updater/updater_fixture.h"
#include "runtime_layout/runtime_layout.h"

extern char** environ;

namespace marrowby::payload_updater {
namespace {

namespace fs = std::filesystem;

using marrowby::testing::random_bytes;
using marrowby::testing::read_bytes;
using marrowby::testing::TarEntry;

struct ChildEnd {
  bool killed = false;  // by SIGKILL
  int exit_code = -1;
  std::string output;
};

fs::path child_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "payload_update_child"; }

ChildEnd run_child(const std::vector<std::string>& args, const fs::path& output) {
  std::vector<std::string> all{child_program().string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ChildEnd end;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return end;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  end.output = read_bytes(output);
  return end;
}

class UpdateCrash : public testing::UpdaterTest {
 public:
  fs::path template_home = scratch.root() / "template";
  fs::path output = scratch.root() / "child.out";

  void SetUp() override { ASSERT_TRUE(fs::exists(child_program())) << child_program(); }

  // 1.0.0 installed and active, as the update finds it.
  void install_previous() {
    testkit::TestManifest m;
    m.payload_version = "1.0.0";
    m.files.push_back(server.add_file("1.0.0", "workspace/package.json", "{\"v\":1}"));
    m.files.push_back(server.add_file("1.0.0", "venv/bin/python", "#!/bin/sh\n", 0755));
    m.files.push_back(server.add_file("1.0.0", "lib/shared.bin", random_bytes(20'000, 1)));
    previous = testing::to_record(m);
    auto done = apply_payload_manifest(*env, config, previous, 1, client, shell_events::ShellEvents());
    ASSERT_TRUE(done.has_value()) << done.error();
    fs::copy(home(), template_home, fs::copy_options::recursive);
  }

  void reset_home() {
    fs::remove_all(home());
    fs::copy(template_home, home(), fs::copy_options::recursive);
  }

  std::vector<std::string> child_args(std::uint64_t kill_at) const {
    return {"--home",         home().string(),
            "--manifest-url", server.manifest_url(),
            "--public-key",   server.key().public_key_base64(),
            "--kill-at",      std::to_string(kill_at)};
  }

  const PayloadManifest& manifest_of(const std::string& version) const {
    return version == previous.payload_version ? previous : next;
  }

  // The pointer names a complete, bootable payload: the previous one or the
  // new one.
  void expect_a_bootable_active_payload(std::uint64_t step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    std::string text = pointer();
    ASSERT_TRUE(text == "1.0.0\n" || text == "1.1.0\n") << "pointer: '" << text << "'";
    std::string version = text.substr(0, text.size() - 1);
    fs::path dir = payloads() / version;
    EXPECT_TRUE(runtime_layout::is_bootable_runtime(*env, dir));
    auto complete = payload_dir_matches_manifest(*env, dir, manifest_of(version).files);
    ASSERT_TRUE(complete.has_value()) << complete.error();
    EXPECT_TRUE(*complete);
  }

  // The next update, run to its end, leaves the new payload active and
  // complete and no staging folder.
  void expect_the_next_update_completes(std::uint64_t step) {
    SCOPED_TRACE("after the kill at step " + std::to_string(step));
    ChildEnd end = run_child(child_args(0), output);
    ASSERT_EQ(end.exit_code, 0);
    EXPECT_EQ(pointer(), "1.1.0\n");
    auto complete = payload_dir_matches_manifest(*env, payloads() / "1.1.0", next.files);
    ASSERT_TRUE(complete.has_value()) << complete.error();
    EXPECT_TRUE(*complete);
    EXPECT_TRUE(staging_folders().empty());
  }

  void kill_at_every_step() {
    reset_home();
    ChildEnd whole = run_child(child_args(0), output);
    ASSERT_EQ(whole.exit_code, 0);
    ASSERT_TRUE(whole.output.starts_with("steps=")) << whole.output;
    const std::uint64_t steps = std::stoull(whole.output.substr(6));
    ASSERT_GT(steps, 10u);
    for (std::uint64_t n = 1; n <= steps; ++n) {
      reset_home();
      ChildEnd end = run_child(child_args(n), output);
      ASSERT_TRUE(end.killed) << "step " << n << " of " << steps << ": exit " << end.exit_code;
      expect_a_bootable_active_payload(n);
      expect_the_next_update_completes(n);
      if (HasFatalFailure()) return;
    }
  }

  PayloadManifest previous;
  PayloadManifest next;
};

TEST_F(UpdateCrash, FileModeSurvivesAKillAtEveryStep) {
  install_previous();
  testkit::TestManifest m;
  m.payload_version = "1.1.0";
  m.files.push_back(server.add_file("1.1.0", "workspace/package.json", "{\"v\":2}"));
  m.files.push_back(server.add_file("1.1.0", "venv/bin/python", "#!/bin/sh\n", 0755));     // reused
  m.files.push_back(server.add_file("1.1.0", "lib/shared.bin", random_bytes(20'000, 1)));  // reused
  m.files.push_back(server.add_file("1.1.0", "lib/new.bin", random_bytes(150'000, 2)));
  next = testing::to_record(m);
  server.publish(m);
  kill_at_every_step();
}

TEST_F(UpdateCrash, PackageModeSurvivesAKillAtEveryStep) {
  install_previous();
  std::vector<TarEntry> entries{TarEntry::file("workspace/package.json", "{\"v\":3}"),
                                TarEntry::file("venv/bin/python", "#!/bin/sh\n", 0755),
                                TarEntry::file("lib/new.bin", random_bytes(60'000, 3))};
  testkit::TestManifest m;
  m.payload_version = "1.1.0";
  m.packages.push_back(server.add_package(
      "1.1.0", "core", "core.tar.gz", marrowby::testing::gzip_bytes(marrowby::testing::tar_bytes(entries)), 25'000));
  for (const auto& e : entries) {
    testkit::TestManifestFile f;
    f.path = e.path;
    f.sha256 = testkit::sha256_hex(e.data);
    f.size_bytes = e.data.size();
    m.files.push_back(f);
  }
  next = testing::to_record(m);
  server.publish(m);
  kill_at_every_step();
}

}  // namespace
}  // namespace marrowby::payload_updater
