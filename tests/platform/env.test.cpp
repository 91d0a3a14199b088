#include "platform/env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/io.h"
#include "testkit/fake_env.h"

namespace marrowby::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLoop = "Too many levels of symbolic links (os error 40)";
const std::string kExists = "File exists (os error 17)";
const std::string kNotRegular = "not a regular file";

class PosixEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowby-env-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string content(const fs::path& p) {
    auto text = env_.read_file(p);
    return text ? *text : "<" + text.error() + ">";
  }
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  PosixEnv env_;
  fs::path dir_;
};

TEST_F(PosixEnvTest, WritesNeverGoThroughALinkInTheLastComponent) {
  struct Case {
    std::string name;
    std::function<Status(Env&, const fs::path&)> write;
    std::string error;
  };
  auto open_with = [](WriteMode mode) {
    return [mode](Env& env, const fs::path& p) -> Status {
      auto file = env.open_for_writing(p, mode);
      if (!file) return fail(file.error());
      return (*file)->append("planted");
    };
  };
  const std::vector<Case> cases = {
      {"write_file", [](Env& env, const fs::path& p) { return env.write_file(p, "planted"); }, kLoop},
      {"append_file", [](Env& env, const fs::path& p) { return env.append_file(p, "planted"); }, kLoop},
      {"truncate", open_with(WriteMode::kTruncate), kLoop},
      {"append", open_with(WriteMode::kAppend), kLoop},
      {"create new", open_with(WriteMode::kCreateNew), kExists},
      {"resize_file", [](Env& env, const fs::path& p) { return env.resize_file(p, 0); }, kLoop},
  };
  const fs::path outside = dir_ / "outside.txt";
  const fs::path absent = dir_ / "absent.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(env_.write_file(outside, "keep"));
    ASSERT_TRUE(env_.create_symlink(outside, dir_ / "link"));
    ASSERT_TRUE(env_.create_symlink(absent, dir_ / "dangling"));

    auto through_link = c.write(env_, dir_ / "link");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error(), c.error);
    EXPECT_EQ(content(outside), "keep");

    // A dangling link must not create its target either.
    auto through_dangling = c.write(env_, dir_ / "dangling");
    ASSERT_FALSE(through_dangling);
    EXPECT_EQ(through_dangling.error(), c.error);
    EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));

    ASSERT_TRUE(env_.remove(dir_ / "link"));
    ASSERT_TRUE(env_.remove(dir_ / "dangling"));
  }
}

TEST_F(PosixEnvTest, ReplacingALinkReplacesTheLinkNotItsTarget) {
  const fs::path outside = dir_ / "outside.txt";
  ASSERT_TRUE(env_.write_file(outside, "keep"));
  ASSERT_TRUE(env_.create_symlink(outside, dir_ / "settings.json"));

  ASSERT_TRUE(env_.replace_file(dir_ / "settings.json", "new"));
  EXPECT_EQ(content(outside), "keep");
  auto info = env_.file_info(dir_ / "settings.json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, FileType::kFile);
  EXPECT_EQ(content(dir_ / "settings.json"), "new");
}

// Each of these would block for ever on a fifo opened the ordinary way: a
// read until a writer comes, a write until a reader comes.
TEST_F(PosixEnvTest, AFifoIsRefusedWithoutBlocking) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string no_reader = io_error_text(ENXIO);
  struct Case {
    std::string name;
    std::function<std::optional<std::string>(Env&)> error_of;
    std::string error_without_reader;
  };
  auto error_of = [](const auto& result) { return result ? std::nullopt : std::optional<std::string>(result.error()); };
  const std::vector<Case> cases = {
      {"read_file", [&](Env& env) { return error_of(env.read_file(fifo)); }, kNotRegular},
      {"open_for_reading", [&](Env& env) { return error_of(env.open_for_reading(fifo)); }, kNotRegular},
      {"write_file", [&](Env& env) { return error_of(env.write_file(fifo, "x")); }, no_reader},
      {"append_file", [&](Env& env) { return error_of(env.append_file(fifo, "x")); }, no_reader},
      {"open_for_writing", [&](Env& env) { return error_of(env.open_for_writing(fifo, WriteMode::kTruncate)); },
       no_reader},
      {"lock_file", [&](Env& env) { return error_of(env.lock_file(fifo, false)); }, kNotRegular},
      {"resize_file", [&](Env& env) { return error_of(env.resize_file(fifo, 0)); }, no_reader},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error_of(env_), c.error_without_reader) << c.name;
  }
  // With a reader there, opening for writing succeeds; the type check refuses.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (const auto& c : cases) {
    EXPECT_EQ(c.error_of(env_), kNotRegular) << c.name << " with a reader";
  }
  ::close(reader);
}

TEST_F(PosixEnvTest, ReadingFollowsALinkUnlessTold) {
  ASSERT_TRUE(env_.write_file(dir_ / "real.txt", "content"));
  ASSERT_TRUE(env_.create_symlink(dir_ / "real.txt", dir_ / "link"));

  auto refused = env_.open_for_reading(dir_ / "link", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kLoop);

  auto followed = env_.open_for_reading(dir_ / "link", true);
  ASSERT_TRUE(followed);
  char buffer[16];
  auto first = (*followed)->read(buffer, 4);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buffer, *first), "cont");
  ASSERT_TRUE((*followed)->seek(4));
  auto rest = (*followed)->read(buffer, sizeof buffer);
  ASSERT_TRUE(rest);
  EXPECT_EQ(std::string(buffer, *rest), "ent");
  EXPECT_EQ((*followed)->size(), 7u);
}

TEST_F(PosixEnvTest, ReplaceFileSwapsInAWholeNewFile) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(env_.write_file(target, "old content"));
  auto before = env_.file_info(target);
  ASSERT_TRUE(before);
  // A reader that opened the file before sees the old content whole, which
  // only a rename of a new file over the old one gives.
  auto reader = env_.open_for_reading(target);
  ASSERT_TRUE(reader);

  ASSERT_TRUE(env_.replace_file(target, "new"));

  EXPECT_EQ(content(target), "new");
  char buffer[32];
  auto old = (*reader)->read(buffer, sizeof buffer);
  ASSERT_TRUE(old);
  EXPECT_EQ(std::string(buffer, *old), "old content");
  auto after = env_.file_info(target);
  ASSERT_TRUE(after);
  EXPECT_NE(after->inode, before->inode);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"state.json"});  // no temporary file left
}

// Several processes replacing one file at once: every read sees one whole
// version, never a torn or empty file.
TEST_F(PosixEnvTest, ConcurrentReplacesNeverTearTheFile) {
  const fs::path f = dir_ / "shared.json";
  auto version = [](int writer) { return std::string(4096 + writer * 1000, static_cast<char>('a' + writer)); };
  ASSERT_TRUE(env_.replace_file(f, version(0)));
  std::vector<pid_t> children;
  for (int w = 1; w <= 3; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 300; ++i) {
        if (!env_.replace_file(f, version(w))) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  int torn = 0;
  for (int i = 0; i < 2000; ++i) {
    auto text = env_.read_file(f);
    if (!text) continue;  // never expected, but not a tear either
    bool whole = false;
    for (int w = 0; w <= 3; ++w) whole = whole || *text == version(w);
    if (!whole) ++torn;
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"shared.json"});
}

TEST_F(PosixEnvTest, AFailedReplaceLeavesTheTargetAndNoTemporaryFile) {
  // The rename fails: the target is a folder that holds something.
  ASSERT_TRUE(env_.create_folders(dir_ / "taken" / "inside"));
  auto over_folder = env_.replace_file(dir_ / "taken", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error(), io_error_text(EISDIR));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"taken"});
  EXPECT_EQ(names_in(dir_ / "taken"), std::vector<std::string>{"inside"});

  // The temporary file cannot be created: its folder is missing.
  auto no_folder = env_.replace_file(dir_ / "missing" / "state.json", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), io_error_text(ENOENT));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"taken"});
}

TEST_F(PosixEnvTest, WritableFileModes) {
  const fs::path log = dir_ / "service.log";
  ASSERT_TRUE(env_.write_file(log, "12345"));

  auto appending = env_.open_for_writing(log, WriteMode::kAppend);
  ASSERT_TRUE(appending);
  EXPECT_EQ((*appending)->size(), 5u);
  ASSERT_TRUE((*appending)->append("678"));
  EXPECT_EQ((*appending)->size(), 8u);
  ASSERT_TRUE((*appending)->sync());
  ASSERT_TRUE((*appending)->close());
  EXPECT_FALSE((*appending)->append("9"));
  EXPECT_EQ(content(log), "12345678");

  auto fresh = env_.open_for_writing(log, WriteMode::kCreateNew);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), kExists);

  auto truncating = env_.open_for_writing(log, WriteMode::kTruncate, 0600);
  ASSERT_TRUE(truncating);
  EXPECT_EQ((*truncating)->size(), 0u);
  EXPECT_EQ(content(log), "");

  auto created = env_.open_for_writing(dir_ / "new.log", WriteMode::kCreateNew, 0600);
  ASSERT_TRUE(created);
  auto info = env_.file_info(dir_ / "new.log");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0077, 0u);
}

// A descriptor without close-on-exec would be inherited by every program the
// shell starts while it is open.
TEST_F(PosixEnvTest, EveryDescriptorIsCloseOnExec) {
  ASSERT_TRUE(env_.write_file(dir_ / "read.txt", "x"));
  auto writable = env_.open_for_writing(dir_ / "write.txt", WriteMode::kTruncate);
  auto readable = env_.open_for_reading(dir_ / "read.txt");
  auto lock = env_.lock_file(dir_ / "app.lock", false);
  ASSERT_TRUE(writable);
  ASSERT_TRUE(readable);
  ASSERT_TRUE(lock && *lock);

  const fs::path folder = fs::canonical(dir_);
  std::vector<std::string> seen;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || target.parent_path() != folder) continue;
    int fd = std::stoi(entry.path().filename().string());
    seen.push_back(target.filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"app.lock", "read.txt", "write.txt"}));
}

// Waits for the forked child and ends its wait for the parent, whatever the
// test's assertions do.
struct ForkedChild {
  pid_t pid = -1;
  int release_fd = -1;
  int wait_for_exit() {
    if (release_fd >= 0) ::close(std::exchange(release_fd, -1));
    int status = 0;
    if (pid > 0) ::waitpid(std::exchange(pid, -1), &status, 0);
    return status;
  }
  ~ForkedChild() { wait_for_exit(); }
};

TEST_F(PosixEnvTest, ALockExcludesAnotherProcessUntilItLetsGo) {
  const fs::path lock = dir_ / "app.lock";
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  ForkedChild child;
  child.pid = ::fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    PosixEnv env;
    auto held = env.lock_file(lock, true);
    if (!held || !*held || !(*held)->set_note(std::to_string(::getpid()))) ::_exit(1);
    char c = 'L';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  child.release_fd = release[1];
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the child could not take the lock";
  ::close(ready[0]);

  auto attempt = env_.lock_file(lock, false);
  ASSERT_TRUE(attempt) << attempt.error();
  EXPECT_EQ(*attempt, nullptr);
  EXPECT_EQ(content(lock), std::to_string(child.pid));

  int status = child.wait_for_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto after = env_.lock_file(lock, false);
  ASSERT_TRUE(after) << after.error();
  EXPECT_NE(*after, nullptr);
}

// Whether /proc/locks lists a holder blocked on the flock of that inode
// ("1: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"), looked
// at until it does or a generous limit passes.
bool someone_waits_for_lock(std::uint64_t inode) {
  const std::string id = ":" + std::to_string(inode) + " ";
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < limit) {
    auto locks = PosixEnv().read_file("/proc/locks");
    if (!locks) return false;
    std::string_view rest = *locks;
    while (!rest.empty()) {
      std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      if (line.find("-> FLOCK") != std::string_view::npos && line.find(id) != std::string_view::npos) return true;
    }
    std::this_thread::sleep_for(5ms);  // the system offers no notice of a new waiter
  }
  return false;
}

TEST_F(PosixEnvTest, ALockExcludesASecondHolderInTheSameProcess) {
  const fs::path lock = dir_ / "app.lock";
  auto first = env_.lock_file(lock, false);
  ASSERT_TRUE(first && *first);
  auto second = env_.lock_file(lock, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);

  // A waiting holder answers once the first lets go, and not before: it is
  // released only after the system lists it as blocked on the lock.
  auto info = env_.file_info(lock);
  ASSERT_TRUE(info);
  std::unique_ptr<HeldLock> waited;
  std::thread waiter([&] {
    auto got = env_.lock_file(lock, true);
    if (got) waited = std::move(*got);
  });
  const bool blocked = someone_waits_for_lock(info->inode);
  first->reset();
  waiter.join();
  EXPECT_TRUE(blocked);
  EXPECT_NE(waited, nullptr);

  ASSERT_TRUE(env_.create_symlink(lock, dir_ / "planted.lock"));
  auto through_link = env_.lock_file(dir_ / "planted.lock", false);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), kLoop);
}

TEST_F(PosixEnvTest, RemoveTreeRemovesLinksNotWhatTheyName) {
  const fs::path outside = dir_ / "outside";
  ASSERT_TRUE(env_.create_folders(outside / "kept"));
  ASSERT_TRUE(env_.write_file(outside / "kept" / "precious.txt", "keep"));
  ASSERT_TRUE(env_.write_file(outside / "file.txt", "keep"));

  const fs::path tree = dir_ / "tree";
  ASSERT_TRUE(env_.create_folders(tree / "a" / "b"));
  ASSERT_TRUE(env_.write_file(tree / "a" / "b" / "f.txt", "x"));
  ASSERT_TRUE(env_.create_symlink(outside / "kept", tree / "a" / "to-folder"));
  ASSERT_TRUE(env_.create_symlink(outside / "file.txt", tree / "a" / "b" / "to-file"));
  ASSERT_TRUE(env_.create_symlink(dir_ / "nowhere", tree / "dangling"));

  ASSERT_TRUE(env_.remove_tree(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(content(outside / "kept" / "precious.txt"), "keep");
  EXPECT_EQ(content(outside / "file.txt"), "keep");

  // The tree itself a link: only the link goes.
  ASSERT_TRUE(env_.create_symlink(outside, dir_ / "tree-link"));
  ASSERT_TRUE(env_.remove_tree(dir_ / "tree-link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "tree-link")));
  EXPECT_EQ(content(outside / "kept" / "precious.txt"), "keep");

  EXPECT_TRUE(env_.remove_tree(dir_ / "never-was"));
}

TEST_F(PosixEnvTest, FileInfoLooksAtTheLinkTargetInfoThrough) {
  ASSERT_TRUE(env_.write_file(dir_ / "file", "abc"));
  ASSERT_TRUE(env_.create_folder(dir_ / "folder"));
  ASSERT_TRUE(env_.create_symlink(dir_ / "file", dir_ / "link"));
  ASSERT_TRUE(env_.create_symlink(dir_ / "nowhere", dir_ / "dangling"));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    FileType own;
    FileType target;
  };
  const std::vector<Case> cases = {
      {"file", FileType::kFile, FileType::kFile},       {"folder", FileType::kFolder, FileType::kFolder},
      {"link", FileType::kLink, FileType::kFile},       {"dangling", FileType::kLink, FileType::kNone},
      {"fifo", FileType::kOther, FileType::kOther},     {"missing", FileType::kNone, FileType::kNone},
      {"file/below", FileType::kNone, FileType::kNone},
  };
  for (const auto& c : cases) {
    auto own = env_.file_info(dir_ / c.path);
    auto target = env_.target_info(dir_ / c.path);
    ASSERT_TRUE(own && target) << c.path;
    EXPECT_EQ(own->type, c.own) << c.path;
    EXPECT_EQ(target->type, c.target) << c.path;
  }
  auto through = env_.target_info(dir_ / "link");
  ASSERT_TRUE(through);
  EXPECT_EQ(through->size, 3u);

  auto listed = env_.list_folder(dir_);
  ASSERT_TRUE(listed);
  std::vector<std::pair<std::string, FileType>> entries;
  for (const auto& e : *listed) entries.emplace_back(e.name, e.type);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, FileType>>{{"dangling", FileType::kLink},
                                                                    {"fifo", FileType::kOther},
                                                                    {"file", FileType::kFile},
                                                                    {"folder", FileType::kFolder},
                                                                    {"link", FileType::kLink}}));
  auto link = env_.read_symlink(dir_ / "link");
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, dir_ / "file");
}

TEST_F(PosixEnvTest, FoldersAndRemoval) {
  ASSERT_TRUE(env_.create_folders(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(env_.create_folders(dir_ / "a" / "b" / "c"));  // already there

  auto again = env_.create_folder(dir_ / "a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kExists);

  auto not_empty = env_.remove(dir_ / "a");
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error(), io_error_text(ENOTEMPTY));
  EXPECT_TRUE(env_.remove(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(env_.remove(dir_ / "a" / "b" / "c"));  // nothing there any more

  ASSERT_TRUE(env_.write_file(dir_ / "from", "moved"));
  ASSERT_TRUE(env_.write_file(dir_ / "to", "replaced"));
  ASSERT_TRUE(env_.rename(dir_ / "from", dir_ / "to"));
  EXPECT_EQ(content(dir_ / "to"), "moved");
  ASSERT_TRUE(env_.create_hard_link(dir_ / "to", dir_ / "hard"));
  EXPECT_EQ(content(dir_ / "hard"), "moved");
}

// What mkdir says of the first folder that cannot be made, wherever the
// file that blocks it stands; links to folders lead on.
TEST_F(PosixEnvTest, CreatingFoldersAnswersWhatMkdirSays) {
  ASSERT_TRUE(env_.write_file(dir_ / "file", "x"));
  ASSERT_TRUE(env_.create_folders(dir_ / "real"));
  ASSERT_EQ(::symlink((dir_ / "real").c_str(), (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ / "closed").c_str(), 0500), 0);
  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> error;
  };
  const bool root = ::geteuid() == 0;  // root writes into a folder of mode 0500
  const std::vector<Case> cases = {
      {"a file in its place", dir_ / "file", kExists},
      {"a file in a parent's place", dir_ / "file" / "a" / "b", kExists},
      {"through a link to a folder", dir_ / "link" / "x" / "y", std::nullopt},
      {"a trailing separator and dots", dir_ / "new" / "." / "deeper" / "", std::nullopt},
      {"a folder that may not be written", dir_ / "closed" / "x",
       root ? std::nullopt : std::optional<std::string>("Permission denied (os error 13)")},
  };
  for (const auto& c : cases) {
    auto made = env_.create_folders(c.path);
    if (c.error) {
      ASSERT_FALSE(made) << c.name;
      EXPECT_EQ(made.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(made) << c.name << ": " << made.error();
      EXPECT_TRUE(fs::is_directory(c.path)) << c.name;
    }
  }
  EXPECT_EQ(content(dir_ / "file"), "x");
  ::chmod((dir_ / "closed").c_str(), 0700);
}

TEST_F(PosixEnvTest, ResizeCutsOrExtendsAnExistingFile) {
  const fs::path file = dir_ / "download.part";
  ASSERT_TRUE(env_.write_file(file, "0123456789"));
  ASSERT_TRUE(env_.resize_file(file, 4));
  EXPECT_EQ(content(file), "0123");
  ASSERT_TRUE(env_.resize_file(file, 6));
  EXPECT_EQ(content(file), std::string("0123\0\0", 6));

  auto missing = env_.resize_file(dir_ / "missing.part", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), io_error_text(ENOENT));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"download.part"});
}

TEST_F(PosixEnvTest, PermissionsAndModificationTime) {
  const fs::path file = dir_ / "f";
  ASSERT_TRUE(env_.write_file(file, "x"));
  ASSERT_TRUE(env_.set_permissions(file, 0640));

  struct Case {
    std::chrono::system_clock::time_point when;
  };
  const std::vector<Case> cases = {
      {std::chrono::sys_days(std::chrono::year(2021) / 3 / 14) + 15h + 9min + 26s + 535897932ns},
      {std::chrono::system_clock::time_point(-1500ms)},  // before 1970: the fraction is still positive
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(env_.set_modified(file, c.when));
    auto info = env_.file_info(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->modified, c.when);
    EXPECT_EQ(info->mode, 0640u);
  }
}

TEST_F(PosixEnvTest, SleepEndsAtAStopRequest) {
  std::stop_source source;
  std::atomic<bool> answer{true};
  std::thread sleeper([&] { answer = env_.sleep_for(std::chrono::hours(1), source.get_token()); });
  source.request_stop();
  sleeper.join();  // would take an hour if the request went unheard
  EXPECT_FALSE(answer);

  EXPECT_FALSE(env_.sleep_for(0ms, source.get_token()));  // already requested
  EXPECT_TRUE(env_.sleep_for(0ms));
  EXPECT_TRUE(env_.sleep_for(1ms, std::stop_source().get_token()));
}

// ---- Known folders: the rules over the variables, through a FakeEnv ------

TEST(KnownFolders, FromVariables) {
  using Folder = std::optional<fs::path>;
  struct Case {
    std::string name;
    Environment variables;
    Folder home, data, cache, config, downloads;
    fs::path temp;
  };
  const Folder none;
  const std::vector<Case> cases = {
      {"home only", {{"HOME", "/h"}}, "/h", "/h/.local/share", "/h/.cache", "/h/.config", "/h/Downloads", "/tmp"},
      {"every variable absolute",
       {{"HOME", "/h"},
        {"XDG_DATA_HOME", "/x/data"},
        {"XDG_CACHE_HOME", "/x/cache"},
        {"XDG_CONFIG_HOME", "/x/config"},
        {"TMPDIR", "/x/tmp"}},
       "/h",
       "/x/data",
       "/x/cache",
       "/x/config",
       "/h/Downloads",
       "/x/tmp"},
      {"empty and relative values are ignored",
       {{"HOME", "/h"},
        {"XDG_DATA_HOME", ""},
        {"XDG_CACHE_HOME", "cache"},
        {"XDG_CONFIG_HOME", "./c"},
        {"TMPDIR", "t"}},
       "/h",
       "/h/.local/share",
       "/h/.cache",
       "/h/.config",
       "/h/Downloads",
       "/tmp"},
      {"relative home", {{"HOME", "h"}}, none, none, none, none, none, "/tmp"},
      {"nothing set", {}, none, none, none, none, none, "/tmp"},
      {"no home but XDG folders",
       {{"XDG_DATA_HOME", "/x/data"}, {"XDG_CACHE_HOME", "/x/cache"}, {"XDG_CONFIG_HOME", "/x/config"}},
       none,
       "/x/data",
       "/x/cache",
       "/x/config",
       none,
       "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeEnv env(c.variables);
    EXPECT_EQ(env.home(), c.home);
    EXPECT_EQ(env.data_home(), c.data);
    EXPECT_EQ(env.cache_home(), c.cache);
    EXPECT_EQ(env.config_home(), c.config);
    EXPECT_EQ(env.downloads_dir(), c.downloads);
    EXPECT_EQ(env.temp_dir(), c.temp);
  }
}

TEST_F(PosixEnvTest, DownloadsFromTheUserDirsFile) {
  const fs::path home = dir_ / "home";
  testkit::FakeEnv env({{"HOME", home.string()}, {"XDG_CONFIG_HOME", (dir_ / "cfg").string()}});
  ASSERT_TRUE(env.create_folders(dir_ / "cfg"));
  EXPECT_EQ(env.downloads_dir(), home / "Downloads");  // no file

  struct Case {
    std::string file;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fichiers\"\n", home / "Fichiers"},
      {"XDG_DOWNLOAD_DIR=\"/mnt/big/dl\"", "/mnt/big/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home},
      {"  XDG_DOWNLOAD_DIR = \"$HOME/a b\"\n", home / "a b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"\n", home / "two"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/one\"\r\n", home / "one"},
      {"#XDG_DOWNLOAD_DIR=\"$HOME/x\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/y\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIRS=\"$HOME/z\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unclosed\n", home / "Downloads"},
      // The quoting the format takes from the shell: an escaped quote is part
      // of the name and does not end it.
      {R"(XDG_DOWNLOAD_DIR="$HOME/My \"Dl\"")", home / "My \"Dl\""},
      {R"(XDG_DOWNLOAD_DIR="/data/back\\slash \$5 \`x\`")", "/data/back\\slash $5 `x`"},
      {R"(XDG_DOWNLOAD_DIR="$HOME/a\b")", home / "a\\b"},
      {R"(XDG_DOWNLOAD_DIR="$HOME/\"unclosed)", home / "Downloads"},
      // What the shell would expand is not a path the file can mean.
      {R"(XDG_DOWNLOAD_DIR="$HOME/$OTHER")", home / "Downloads"},
      {R"(XDG_DOWNLOAD_DIR="/x/`id`")", home / "Downloads"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(env.write_file(dir_ / "cfg" / "user-dirs.dirs", c.file));
    EXPECT_EQ(env.downloads_dir(), c.expected) << c.file;
  }

  // An unreadable file reads as no file.
  env.fail_reads_of(dir_ / "cfg" / "user-dirs.dirs", io_error_text(EACCES));
  EXPECT_EQ(env.downloads_dir(), home / "Downloads");
}

TEST_F(PosixEnvTest, ResourceFolderOverrideThenBesideTheExecutableThenUnderThePrefix) {
  testkit::FakeEnv env;
  const fs::path prefix = dir_ / "prefix";
  env.set_executable_path(prefix / "bin" / "marrowby-desktop");

  auto none = env.resource_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No resource folder found: neither " + (prefix / "bin" / "resources").string() + " nor " +
                              (prefix / "share" / "marrowby-desktop").string() +
                              " exists and MARROWBY_RESOURCE_DIR is not set");

  // A file of that name is not the folder.
  ASSERT_TRUE(env.create_folders(prefix / "bin"));
  ASSERT_TRUE(env.write_file(prefix / "bin" / "resources", ""));
  EXPECT_FALSE(env.resource_dir());

  ASSERT_TRUE(env.create_folders(dir_ / "elsewhere"));
  ASSERT_TRUE(env.create_folders(prefix / "share"));
  ASSERT_TRUE(env.create_symlink(dir_ / "elsewhere", prefix / "share" / "marrowby-desktop"));
  EXPECT_EQ(env.resource_dir(), prefix / "share" / "marrowby-desktop");  // a link to a folder counts

  ASSERT_TRUE(env.remove(prefix / "bin" / "resources"));
  ASSERT_TRUE(env.create_folder(prefix / "bin" / "resources"));
  EXPECT_EQ(env.resource_dir(), prefix / "bin" / "resources");

  env.set_var("MARROWBY_RESOURCE_DIR", "");
  EXPECT_EQ(env.resource_dir(), prefix / "bin" / "resources");  // empty counts as unset
  env.set_var("MARROWBY_RESOURCE_DIR", "/opt/somewhere");
  EXPECT_EQ(env.resource_dir(), fs::path("/opt/somewhere"));
}

TEST(PosixEnv, ProcessFactsAreTheSystems) {
  PosixEnv env;
  EXPECT_EQ(env.process_id(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(env.process_running(env.process_id()));
  auto me = env.inspect_process(env.process_id());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->pid, env.process_id());
  EXPECT_EQ(me->process_group, static_cast<std::uint32_t>(::getpgrp()));

  // A refused look signals nothing.
  std::optional<ProcessInfo> seen;
  auto refused = env.kill_process_group_if(env.process_id(), [&](const ProcessInfo& p) {
    seen = p;
    return false;
  });
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->pid, env.process_id());

  // A child that has ended and been reaped runs no more.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(env.process_running(static_cast<std::uint32_t>(child)));
  EXPECT_FALSE(env.inspect_process(static_cast<std::uint32_t>(child)).has_value());
}

TEST(PosixEnv, VariablesAndExecutableAreTheProcesses) {
  PosixEnv env;
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(env.var("PATH"), std::string(path));
  EXPECT_EQ(env.var("MARROWBY_SURELY_NOT_SET_ANYWHERE"), std::nullopt);
  EXPECT_EQ(find_environment_variable(env.variables(), "PATH"), std::string(path));
  auto exe = env.executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "platform_tests");
}

}  // namespace
}  // namespace marrowby::platform
