#include "platform/resources.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace marrowby::platform {
namespace {

namespace fs = std::filesystem;

// Runs the resource lookup in a copy of this test binary placed at `exe`, so
// that "next to the executable" and "the prefix" are folders the test owns.
// The copy is started with --gtest_filter for the probe test below, which
// prints the answer into the file named by MARROWBY_RESOURCE_PROBE_OUT.
class ResourceDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowby-resources-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    const char* v = std::getenv("MARROWBY_RESOURCE_DIR");
    saved_ = v ? std::optional<std::string>(v) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) ::setenv("MARROWBY_RESOURCE_DIR", saved_->c_str(), 1);
    else ::unsetenv("MARROWBY_RESOURCE_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The copy's answer: "ok <path>" or "err <text>".
  std::string probe_from(const fs::path& exe) {
    fs::create_directories(exe.parent_path());
    fs::copy_file("/proc/self/exe", exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    fs::path out = root_ / "probe.out";
    fs::remove(out);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("MARROWBY_RESOURCE_PROBE_OUT", out.c_str(), 1);
      ::setenv("MARROWBY_RESOURCE_DIR", "", 1);  // empty counts as unset
      if (FILE* null_out = std::freopen("/dev/null", "w", stdout); null_out == nullptr) ::_exit(126);
      std::string exe_text = exe.string();
      const char* argv[] = {exe_text.c_str(), "--gtest_filter=ResourceDirProbe.*", nullptr};
      ::execv(exe_text.c_str(), const_cast<char* const*>(argv));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    return line;
  }

  fs::path root_;
  std::optional<std::string> saved_;
};

TEST(ResourceDirProbe, WriteAnswer) {
  const char* out = std::getenv("MARROWBY_RESOURCE_PROBE_OUT");
  if (out == nullptr) GTEST_SKIP() << "only run as the child of ResourceDirTest";
  auto dir = resource_dir();
  std::ofstream(out) << (dir ? "ok " + dir->string() : "err " + dir.error()) << '\n';
}

TEST_F(ResourceDirTest, OverrideWinsWhenSetAndNotEmpty) {
  ::setenv("MARROWBY_RESOURCE_DIR", "/opt/somewhere", 1);
  auto dir = resource_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::path("/opt/somewhere"));
}

TEST_F(ResourceDirTest, BesideTheExecutableThenUnderThePrefix) {
  fs::path exe = root_ / "prefix" / "bin" / "app";

  std::string answer = probe_from(exe);
  EXPECT_TRUE(answer.starts_with("err ")) << answer;

  fs::create_directories(root_ / "prefix" / "share" / "marrowby-desktop");
  EXPECT_EQ(probe_from(exe), "ok " + (root_ / "prefix" / "share" / "marrowby-desktop").string());

  fs::create_directories(root_ / "prefix" / "bin" / "resources");
  EXPECT_EQ(probe_from(exe), "ok " + (root_ / "prefix" / "bin" / "resources").string());
}

TEST_F(ResourceDirTest, ExecutablePathIsTheRunningBinary) {
  auto exe = current_executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "platform_tests");
}

}  // namespace
}  // namespace marrowby::platform
