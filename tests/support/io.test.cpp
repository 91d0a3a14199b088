#include "support/io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace marrowby {
namespace {

class Io : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("marrowby-io-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

// A link planted where the shell writes must never redirect the write: the
// file behind the link keeps its content, whatever the write mode.
TEST_F(Io, WritesNeverFollowALinkInTheLastComponent) {
  const fs::path victim = dir_ / "victim.txt";
  ASSERT_TRUE(write_file(victim, "precious"));
  const fs::path link = dir_ / "planted";
  fs::create_symlink(victim, link);

  struct Case {
    const char* name;
    Status (*write)(const fs::path&, std::string_view);
  };
  const Case cases[] = {
      {"write_file", &write_file},
      {"append_file", &append_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.write(link, "overwritten");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("os error 40"), std::string::npos) << st.error();
    EXPECT_EQ(read_file(victim).value(), "precious");
  }
  // The atomic replace renames over the link itself (a rename never follows
  // it): the link is gone, the file it named is untouched.
  ASSERT_TRUE(write_file_atomic(link, "new"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link).value(), "new");
  EXPECT_EQ(read_file(victim).value(), "precious");
}

TEST_F(Io, RefusesAFifoWithoutBlocking) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(write_file(fifo, "x"));
  EXPECT_FALSE(append_file(fifo, "x"));
}

TEST_F(Io, CreateNewRefusesAnythingThere) {
  const fs::path f = dir_ / "f";
  auto fd = open_for_writing(f, WriteMode::kCreateNew);
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  ::close(*fd);
  auto again = open_for_writing(f, WriteMode::kCreateNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), io_error_text(EEXIST));
}

TEST_F(Io, AtomicReplaceLeavesNoTemporaryAndFailsCleanly) {
  const fs::path f = dir_ / "config.json";
  ASSERT_TRUE(write_file_atomic(f, "one"));
  ASSERT_TRUE(write_file_atomic(f, "two"));
  EXPECT_EQ(read_file(f).value(), "two");
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});

  // A folder where the file should be: the rename fails, the folder stays and
  // no temporary file is left behind.
  const fs::path taken = dir_ / "taken";
  fs::create_directories(taken / "inside");
  EXPECT_FALSE(write_file_atomic(taken, "x"));
  EXPECT_TRUE(fs::is_directory(taken / "inside"));
  EXPECT_EQ(names(), (std::vector<std::string>{"config.json", "taken"}));
}

// Several processes replacing one file at once: every read sees one whole
// version, never a torn or empty file.
TEST_F(Io, ConcurrentProcessesNeverTearTheFile) {
  const fs::path f = dir_ / "shared.json";
  auto content = [](int writer) { return std::string(4096 + writer * 1000, static_cast<char>('a' + writer)); };
  ASSERT_TRUE(write_file_atomic(f, content(0)));
  std::vector<pid_t> children;
  for (int w = 1; w <= 3; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 300; ++i) {
        if (!write_file_atomic(f, content(w))) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  int torn = 0;
  for (int i = 0; i < 2000; ++i) {
    auto text = read_file(f);
    if (!text) continue;  // never expected, but not a tear either
    bool whole = false;
    for (int w = 0; w <= 3; ++w) whole = whole || *text == content(w);
    if (!whole) ++torn;
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(names(), std::vector<std::string>{"shared.json"});
}

TEST_F(Io, FileLockExcludesAnotherProcessUntilReleased) {
  const fs::path lock_file = dir_ / ".lock";
  // The child is forked before the lock is taken: a forked copy of the
  // holder's descriptor would hold the lock too.
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char go = 0;
    if (::read(to_child[0], &go, 1) != 1) ::_exit(1);
    auto tried = FileLock::try_acquire(lock_file);
    char busy = (tried && !tried->has_value()) ? 'b' : 'f';
    (void)!::write(to_parent[1], &busy, 1);
    auto waited = FileLock::acquire(lock_file);  // blocks until the parent releases
    char got = waited ? 'g' : 'f';
    (void)!::write(to_parent[1], &got, 1);
    ::_exit(0);
  }
  auto held = FileLock::acquire(lock_file);
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(held->set_note("12345\n"));
  EXPECT_EQ(read_file(lock_file).value(), "12345\n");
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(c, 'b');
  held = fail("released");  // drops the lock
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(c, 'g');
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST_F(Io, FileLockRefusesAPlantedLink) {
  const fs::path victim = dir_ / "victim";
  ASSERT_TRUE(write_file(victim, "keep"));
  fs::create_symlink(victim, dir_ / ".lock");
  auto lock = FileLock::acquire(dir_ / ".lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(read_file(victim).value(), "keep");
}

}  // namespace
}  // namespace marrowby
