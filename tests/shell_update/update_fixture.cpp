/*
 * Builds, for each UpdateTest, a private versions root with 0.2.9 installed and the `current`
 * symlink pointing at it, plus a temporary folder. A FakeEnv names that folder as TMPDIR, so
 * downloads land where temp_files can see them. release() signs archives with the suite's key.
 * as_found turns a served release into the Release the updater would read. run_program runs a
 * launcher and returns its standard output.
 */
#include "shell_update/update_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

// The test's own environment, which posix_spawn passes to the child.
extern char** environ;

namespace marrowby::shell_update::testing {

testkit::MinisignKey* UpdateTest::key_ = nullptr;

std::string run_program(const fs::path& program) {
  // Standard output goes to a file named by this process's id. Standard error is not captured.
  fs::path out = fs::path(::testing::TempDir()) / ("run-" + std::to_string(::getpid()) + ".out");
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // On a spawn failure it returns a marker text, so a comparison against a version line fails and
  // shows the path.
  if (spawned != 0) return "<cannot start " + path + ">";
  int status = 0;
  // waitpid is retried while a signal interrupts it. The child's exit status is not examined; only
  // its output counts.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  fs::remove(out);
  return text.str();
}

void UpdateTest::SetUp() {
  // The pid and the test's name keep each test's tree apart from other tests and other runs.
  root = fs::path(::testing::TempDir()) / ("shell-update-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Clears anything an earlier run left at the same path before building the tree.
  fs::remove_all(root);
  versions = root / "lib" / "marrowby-desktop";
  temp = root / "tmp";
  fs::create_directories(versions / "0.2.9" / "bin");
  fs::create_directories(temp);
  marrowby::testing::write_bytes(versions / "0.2.9" / "bin" / "marrowby-desktop", launcher("0.2.9"));
  fs::permissions(versions / "0.2.9" / "bin" / "marrowby-desktop", fs::perms(0755));
  // A relative target, so `current` resolves inside the versions folder wherever the tree sits.
  fs::create_symlink("0.2.9", versions / "current");
  env = std::make_shared<testkit::FakeEnv>(platform::Environment{{"TMPDIR", temp.string()}, {"HOME", root.string()}});
}

void UpdateTest::TearDown() { fs::remove_all(root); }

testkit::Release UpdateTest::release(const std::string& version, const std::string& archive,
                                     const testkit::MinisignKey* key, const std::string& signed_bytes,
                                     testkit::MinisignForm form) const {
  testkit::Release r;
  r.version = version;
  r.archive_bytes = archive;
  // A null key means the suite's key, and empty signed_bytes means the archive itself. The trusted
  // comment is "file:" followed by the version.
  r.signature = (key ? key : key_)->sign(signed_bytes.empty() ? archive : signed_bytes, "file:" + version, form);
  return r;
}

Release UpdateTest::as_found(const testkit::Release& r) const {
  Release found;
  found.version = r.version;
  found.notes = r.notes;
  found.pub_date = r.pub_date;
  found.url = server.archive_url(r.version);
  // The signature travels base64-encoded, as the release document carries it.
  found.signature = signing::encode_base64(r.signature);
  return found;
}

std::vector<std::string> UpdateTest::entries() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(versions)) out.push_back(e.path().filename().string());
  // Sorted because directory_iterator gives no fixed order. temp_files does not sort, so its
  // callers sort it or only test for emptiness.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> UpdateTest::temp_files() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(temp)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace marrowby::shell_update::testing
